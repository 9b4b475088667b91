// The demo board: a sample BBS as a sysop running it under dosemu2 would have it.
//
// Drive C: is the output directory (POSTCULL_DRIVE_C=<dir>); the BBS directory is
// C:\SLBBS (host <dir>/slbbs, where CONFIG.SL2 lies), DataPath C:\SLBBS\DATA\, the MAIL
// base in C:\SLBBS\MAIL\ and a GENERAL base in C:\SLBBS\GENERAL\, every name in lower
// case as dosemu2 writes it. Two nodes, so the program works in multinode mode.
//
// MAIL holds a few dozen messages dated relative to today (today, 10, 30, 60 and 400 days
// old, and a few in the future, as a node with a wrong clock writes them), read 0 to 5
// times, in threads with replies to replies, to several recipients (one without a member
// record, one member with no mail), with text shared between messages, free header and
// text records, Numbers that share hash buckets, and one moved message whose predecessors
// still hold stale hints.
#pragma once

#include "tools/builder/bbs_builder.h"

namespace postcull::builder {

BbsDescription DemoDescription();

}  // namespace postcull::builder
