// User file: the BBS's USER.SL2, kept open for the run and closed however the
// program ends.
//
// USER.SL2 is a record file (record_file.h) in SystemConfig's DataPath; its
// records are not read or written here. It is the BBS's shared user file:
// opened deny-none, no lock taken. CloseUserFileAtExit sits on the exit chain
// from InitUserFile on; it runs once at any end of the program, puts back the
// handler installed before it, and closes USER.SL2 if it is still open.
#pragma once

#include "recfile/record_file.h"

namespace postcull {

extern RecordFile UserFile;

// Start-up step (after InitRecordFiles): UserFile closed, CloseUserFileAtExit
// installed as the head of the exit chain.
void InitUserFile();

// Names UserFile DataPath + "USER.SL2" and opens it; needs a loaded SystemConfig.
bool OpenUserFile();

// Closes UserFile (releasing a held header lock); nothing when it is closed.
void CloseUserFile();

// The exit handler.
void CloseUserFileAtExit();

}  // namespace postcull
