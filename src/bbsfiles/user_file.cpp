/*
 * Wraps the record-file calls for USER.SL2: the path comes from the loaded configuration at each
 * open, and the exit handler checks the open flag, so a file closed earlier is left alone.
 */
#include "bbsfiles/user_file.h"

#include <string>

namespace postcull {

namespace {

constexpr char kUserFileName[] = "USER.SL2";

}  // namespace

void InitUserFile(RecordFile& user_file) {
  user_file = ClosedRecordFile;
}

bool OpenUserFile(RecordFile& user_file, const SystemFiles& sys) {
  AssignRecordFile(user_file, SharingOf(sys), sys.SystemConfig.DataPath() + kUserFileName);
  return OpenRecordFile(user_file);
}

void CloseUserFile(RecordFile& user_file) {
  CloseRecordFile(user_file);
}

void CloseUserFileAtExit(RecordFile& user_file) {
  if (user_file.open) CloseUserFile(user_file);
}

}  // namespace postcull
