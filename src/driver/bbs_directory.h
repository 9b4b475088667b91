// The BBS directory of the command line as the program names its files by
// it. The BBS builds every name from its directory and a separator, and the
// host takes "\" and "/" alike (dos_path.h), so the spelling changes no file
// that is found; it is what the lines that name a file show:
//   - a DOS path (a drive letter, or a "\" in it) is shown as DOS shows it,
//     with "\" throughout: C:/SLBBS names C:\SLBBS\CONFIG.SL2, not
//     C:/SLBBS\CONFIG.SL2;
//   - a host path written with "/" only keeps them and is given "/" as its
//     separator: /srv/bbs names /srv/bbs/CONFIG.SL2;
//   - a bare name (SLBBS) gets the BBS's "\" (AddPathSeparator).
#pragma once

#include <string>

namespace postcull {

std::string BbsDirectoryAsShown(std::string directory);

}  // namespace postcull
