// User file: the BBS's USER.SL2, kept open for the run and closed however the
// program ends.
//
// USER.SL2 is a record file (record_file.h) in SystemConfig's DataPath; its
// records are not read or written here. It is the BBS's shared user file:
// opened deny-none, no lock taken. The run that owns the file registers
// CloseUserFileAtExit on the exit chain once, for the run's lifetime; it runs
// at most once at any end of the program and closes USER.SL2 if it is still
// open.
#pragma once

#include "bbsfiles/system_config.h"
#include "recfile/record_file.h"

namespace postcull {

// Start-up step (after InitRecordFiles): the user file closed.
void InitUserFile(RecordFile& user_file);

// Names the user file DataPath + "USER.SL2" and opens it, shared on the
// system files' terms; needs a loaded SystemConfig.
bool OpenUserFile(RecordFile& user_file, const SystemFiles& sys);

// Closes the user file (releasing a held header lock); nothing when it is closed.
void CloseUserFile(RecordFile& user_file);

// The exit handler: closes the user file if it is still open.
void CloseUserFileAtExit(RecordFile& user_file);

}  // namespace postcull
