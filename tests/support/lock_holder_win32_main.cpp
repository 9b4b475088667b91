// A Windows program that holds a region lock as a BBS node under a DOS
// emulator for Windows does: `lockhold FILE OFFSET LENGTH` opens FILE
// deny-none for reading and writing, takes an exclusive LockFileEx on
// [OFFSET, OFFSET + LENGTH) (failing at once), writes "L" (held) or "F" (not
// had) on standard output, and keeps the lock until its standard input ends.
// Built with the Windows tests only.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: lockhold FILE OFFSET LENGTH\n", stderr);
    return 64;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  const DWORD length = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  const bool held =
      file != INVALID_HANDLE_VALUE &&
      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &at);
  std::fputs(held ? "L" : "F", stdout);
  std::fflush(stdout);
  char ignored = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ignored, 1, &got, nullptr) && got > 0) {
  }
  return held ? 0 : 1;
}
