/*
 * Appends a run's lines to a log file, a local datagram socket or both, through descriptors that
 * the object owns and closes. Opening replaces a descriptor only once the new one is ready, so a
 * failed reopening leaves the earlier log in use. Write skips a target whose descriptor is still
 * -1. Opening and writing report trouble as text, and an empty string means success.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host_run_log.h"

namespace postcull {

namespace {

std::string Reason(int error) {
  return std::strerror(error);
}

// The timestamp syslog(3) puts in front of its message: "Jan  2 04:00:02".
std::string SyslogTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%b %e %H:%M:%S", &local);
  return text;
}

}  // namespace

HostRunLog::~HostRunLog() {
  if (file_ >= 0) close(file_);
  if (socket_ >= 0) close(socket_);
}

std::string HostRunLog::OpenFile(const std::string& host_path) {
  int fd = -1;
  do {
    fd = open(host_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Reason(errno);
  if (file_ >= 0) close(file_);
  file_ = fd;
  return "";
}

std::string HostRunLog::OpenSystemLog(int facility) {
  const char* path = std::getenv(std::string(kSyslogSocketVariable).c_str());
  // A variable that is set but empty counts as unset.
  if (path == nullptr || *path == '\0') path = kDefaultSyslogSocket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // refused too; the strcpy below relies on this.
  if (std::strlen(path) >= sizeof address.sun_path) return std::string(path) + ": name too long";
  std::strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reason(errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, so the reason connect failed is saved first.
    const int error = errno;
    close(fd);
    return std::string(path) + ": " + Reason(error);
  }
  if (socket_ >= 0) close(socket_);
  socket_ = fd;
  facility_ = facility;
  return "";
}

std::string HostRunLog::Write(std::string_view line) {
  std::string failure;
  if (file_ >= 0) {
    const std::string text = std::string(line) + "\n";
    ssize_t n = -1;
    do {
      n = write(file_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // A short write leaves errno unset, so only a negative result is worded from it.
    if (n != static_cast<ssize_t>(text.size()))
      failure = n < 0 ? Reason(errno) : std::string("written in part (the disk is full?)");
  }
  if (socket_ >= 0) {
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap (-Wrestrict)
    // in a literal joined to a temporary string.
    std::string message = "<";
    // For local0 this is 16 * 8 + 6, so the message starts with "<134>".
    message += std::to_string(facility_ * 8 + kSyslogInformational);
    message += '>';
    message += SyslogTime();
    message += " postcull[";
    message += std::to_string(getpid());
    message += "]: ";
    message += line;
    ssize_t n = -1;
    do {
      n = send(socket_, message.data(), message.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // The message is sent even when the file write failed, but the file's reason, being the first,
    // is the one returned.
    if (n < 0 && failure.empty()) failure = "the system log: " + Reason(errno);
  }
  return failure;
}

}  // namespace postcull
