/*
 * Reads the header, text and member files whole into memory and hands the bytes to
 * checker::CheckBaseImages, which does the judging. The callers differ in locking: CheckOpenBase
 * locks around its reads, CheckWholeBase relies on its caller's locks, and RunCheck opens files of
 * its own without any. ProblemLines and Verdict turn the report into text, and RunCheck combines
 * it with the journal's state into an exit code.
 */
#include "driver/base_check.h"

#include <algorithm>

#include "bbsfiles/subboard_list.h"
#include "bbsfiles/system_config.h"
#include "driver/open_failures.h"
#include "driver/pending_record.h"
#include "driver/run.h"
#include "driver/run_sequence.h"
#include "driver/text_color.h"
#include "msgbase/message_base.h"
#include "platform/console.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "recfile/record_file.h"
#include "recfile/shared_file.h"

namespace postcull {

namespace {

constexpr const char* kMailSubboard = "MAIL";
constexpr std::int32_t kLargestRead = 0xFFFF;  // one 16-bit transfer

std::vector<std::uint8_t> ReadWhole(SharedFile& shared) {
  const std::int32_t length = SharedFileSize(shared, "ReadWhole");
  // A negative length would become a huge size in the cast, so it is raised to 0; the loop then
  // does not run and the result is empty.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(length, 0)));
  for (std::int32_t at = 0; at < length;) {
    // The minimum is taken in 32 bits before the cast, so the count always fits: a file of 70000
    // bytes is read as 65535 and then 4465.
    auto n = static_cast<std::uint16_t>(std::min(length - at, kLargestRead));
    SharedRead(shared, bytes.data() + at, at, n);
    at += n;
  }
  return bytes;
}

// Reads the three files whole and checks them, naming each as the BBS does.
checker::CheckReport CheckFiles(SharedFile& hdr, SharedFile& msg, SharedFile& mbr) {
  const std::vector<std::uint8_t> hdr_bytes = ReadWhole(hdr);
  const std::vector<std::uint8_t> msg_bytes = ReadWhole(msg);
  const std::vector<std::uint8_t> mbr_bytes = ReadWhole(mbr);
  // The names must stand in the same order as the images, header, text, members, or findings would
  // name the wrong file.
  return checker::CheckBaseImages(hdr_bytes, msg_bytes, mbr_bytes,
                                  {FileNameOf(hdr), FileNameOf(msg), FileNameOf(mbr)});
}

// The base's files for a check: found as a run finds them, but opened as
// plain files, so that a header the run would refuse (a record size it
// cannot handle, a file too short for one) is the checker's finding too.
struct CheckedFiles {
  SharedFile hdr, msg, mbr;
  // Covers all three files whatever was opened, so leaving the scope early needs no record of how
  // far the opening got.
  ~CheckedFiles() {
    for (SharedFile* f : {&hdr, &msg, &mbr}) CloseSharedFile(*f);
  }
};

std::string Plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::optional<checker::CheckReport> CheckOpenBase(MessageBase& base) {
  if (!LockFile(base.HeaderFile)) return std::nullopt;
  // All three reads stay between LockFile and UnlockFile. With one moved outside, another node's
  // change could fall between them, and images of different moments would look like damage.
  const std::vector<std::uint8_t> hdr = ReadWhole(base.HeaderFile.file);
  const std::vector<std::uint8_t> msg = ReadWhole(base.TextFile.file);
  const std::vector<std::uint8_t> mbr = ReadWhole(base.MemberFile.file);
  UnlockFile(base.HeaderFile);
  return checker::CheckBaseImages(hdr, msg, mbr,
                                  {FileNameOf(base.HeaderFile.file), FileNameOf(base.TextFile.file),
                                   FileNameOf(base.MemberFile.file)});
}

std::optional<std::string> CheckWholeBase(MessageBase& base) {
  const checker::CheckReport report =
      CheckFiles(base.HeaderFile.file, base.TextFile.file, base.MemberFile.file);
  if (report.Sound()) return std::nullopt;
  // Calling front() needs at least one line, so this relies on an unsound report carrying at least
  // one problem.
  return ProblemLines(report).front();
}

std::vector<std::string> ProblemLines(const checker::CheckReport& report) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    const std::string& problem = report.problems[i];
    // The list of files may be shorter than the list of problems; a finding without a file is
    // printed as it stands. The rfind from position 0 below is a prefix test, so a name later in
    // the finding does not count.
    const std::string file = i < report.problem_files.size() ? report.problem_files[i] : "";
    // Some findings begin with the name of their file already.
    if (file.empty() || problem.rfind(file, 0) == 0) {
      lines.push_back(problem);
    } else {
      lines.push_back(file + ": " + problem);
    }
  }
  return lines;
}

std::string Verdict(const checker::CheckReport& report) {
  return (report.Sound()
              ? std::string("sound")
              : Plural(static_cast<std::int64_t>(report.problems.size()), "problem", "problems")) +
         ", " + Plural(report.messages, "message", "messages") + ", " +
         Plural(report.members, "member", "members") + ", " +
         Plural(report.text_blocks, "text block", "text blocks");
}

void RunCheck(Run& run) {
  // Read-only: nothing is locked and nothing can be written.
  run.sharing.FileOpenMode = kDenyNoneReadOnly;
  // Has to come after the open mode is set, since the files opened from here on take their sharing
  // terms from the run.
  OpenConfigurationAndSubboards(run);
  const SubboardEntry* entry = FindSubboard(run.subboards, kMailSubboard);
  CheckedFiles files;
  bool opened = entry != nullptr;
  for (auto [file, extension] :
       {std::pair{&files.hdr, ".HDR"}, {&files.msg, ".MSG"}, {&files.mbr, ".MBR"}}) {
    // Stops at the first file that fails to open, and before entry is dereferenced when the
    // directory has no MAIL subboard.
    if (!opened) break;
    AssignFile(*file, run.sharing, BaseFilePath(*entry, kMailSubboard, extension));
    opened = OpenSharedFile(*file) == kDosOk;
  }
  if (!opened) {
    CannotOpenMailBase(run);
    Terminate(kCannotOpenExitCode);
  }
  WriteWholeLn("Checking the MAIL base " + FileNameOf(files.hdr) + " with its .MSG and .MBR");
  const checker::CheckReport report = CheckFiles(files.hdr, files.msg, files.mbr);
  for (const std::string& line : ProblemLines(report)) WriteWholeLn(line);
  WriteWholeLn(std::string(kMailSubboard) + ": " + Verdict(report));
  for (SharedFile* f : {&files.hdr, &files.msg, &files.mbr}) CloseSharedFile(*f);
  // Called on its own line so that unfinished work is reported for a damaged base too; inside the
  // condition below, an unsound report would skip the call.
  const bool pending = ReportPendingRecord(run);
  CloseSystemFiles(run.system);
  Terminate(report.Sound() && !pending ? 0 : kBaseDamagedExitCode);
}

}  // namespace postcull
