// bbsbuild: writes a sample Searchlight BBS directory.
//
//   bbsbuild <description file> <output dir>   the BBS of a text description
//   bbsbuild --demo <output dir>               the demo board
//   bbsbuild --help
//
// The description format is documented in tools/builder/description_text.h and in the
// help text below. Exit codes: 0 written (or help), 64 bad command line or description,
// 1 the files could not be written.
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tools/builder/bbs_builder.h"
#include "tools/builder/demo_bbs.h"
#include "tools/builder/description_text.h"
#include "tools/builder/host_paths.h"

namespace {

// Goes to standard output for --help and to standard error for a bad command line. The sections
// and keys listed are those ParseDescription accepts, so a key added there has to be added here
// too. The text is a raw string: backslashes stand as written, and a closing parenthesis directly
// followed by a double quote would end it early.
constexpr const char* kHelp = R"(bbsbuild: writes a sample Searchlight BBS 2.x directory.

Usage:
  bbsbuild <description file> <output dir>   build the BBS a description file gives
  bbsbuild --demo <output dir>               build the demo board
  bbsbuild --help                            show this text

The demo board: drive C: is <output dir>; CONFIG.SL2 lies in C:\SLBBS (<output dir>/slbbs),
DataPath is C:\SLBBS\DATA\, the MAIL base is in C:\SLBBS\MAIL\; names in lower case, as
dosemu2 writes them. Run the program with POSTCULL_DRIVE_C=<output dir>.

A description file holds sections, "[kind name]" lines each followed by "Key = value"
lines; "#" starts a comment line; keys are not case-sensitive; what is not given keeps its
default (one node, three users, subboards MAIL (with an empty base), GENERAL and SYSOP,
three file areas, every file in the BBS directory). Numbers are decimal or 0x-hex; flag
sets are four numbers; yes/no values are yes, no, 1, 0, true or false.

  [bbs]          Dir = slbbs   Drive = C .   Current = slbbs   Case = lower|upper   Seed = n
  [config]       NodeNumber NodeCount ConfigVersion DataPath ChatPath DateStyle
                 DelayMethod LabelColor ValueColor ClosingColor Size Present
  [nodes] [chat] Placement = data|bbs|both|absent   Size = <bytes>
  [users]        User = <name> (repeatable)  RecordSize  DataOffset  Present
  [subboards] [filedirs]   RecordSize  DataOffset  Present
  [subboard NAME] Path Text40 Value FlagsA Text25 OptionB FlagsB OptionA Record Base=yes|no
  [filedir NAME]  Path Text40 Value FlagsA DirPath DirOption1 DirOption2 DirValue1
                  DirValue2 OptionASource Record
  [base NAME]    IdOffset FreeHeaders FreeHeader=<old Number> FreeTextBlocks FreeMembers
                 HeaderShuffle TextShuffle MemberShuffle HeaderRecordSize HeaderDataOffset
                 TextRecordSize TextDataOffset MemberRecordSize MemberDataOffset
                 MessageCount NoMemberFor=<name> MembersForRecipients
                 Value FlagsA Text40 Text25 OptionB FlagsB OptionA
  [member NAME]  Name = <member name>   Record
  [message NAME] Number Id From To Date=yy-mm-dd Age=<days before today, negative: future>
                 TimesRead ReplyTo=<Number> Text ("\n" is a line end) NoText
                 ShareTextOf=<Number> ShareFromBlock Record Moved
                 BaseNextRecord RecipientNextRecord

Example:
  [bbs]
  Dir = slbbs
  Case = lower
  [config]
  NodeCount = 2
  DataPath = C:\SLBBS\DATA\
  [subboard MAIL]
  Path = C:\SLBBS\MAIL\
  Base = yes
  [message MAIL]
  From = JOHN SMITH
  To = SYSOP
  Age = 30
  TimesRead = 2
  [message MAIL]
  From = SYSOP
  To = JOHN SMITH
  ReplyTo = 1

Exit codes: 0 written, 64 bad command line or description, 1 files not written.
)";

// Turns a description into files and returns the process exit code. The two try blocks stay apart
// because the phase that throws decides the code: a description BuildBbs rejects gives 64, a
// failure in WriteBbs gives 1. The demo flag changes nothing but the closing hint.
int Build(const postcull::builder::BbsDescription& d, const std::string& out_dir, bool demo) {
  using namespace postcull::builder;
  // Declared outside the try because the second phase and the report below read it.
  BuiltBbs built;
  try {
    built = BuildBbs(d);
  } catch (const std::exception& e) {
    std::cerr << "bbsbuild: " << e.what() << "\n";
    return 64;
  }
  try {
    WriteBbs(built, out_dir);
  } catch (const std::exception& e) {
    std::cerr << "bbsbuild: " << e.what() << "\n";
    return 1;
  }
  std::cout << "Wrote " << built.files.size() << " files under " << out_dir << ":\n";
  for (const auto& [key, bytes] : built.files) {
    std::cout << "  " << key << " (" << bytes.size() << " bytes)\n";
  }
  std::cout << "CONFIG.SL2 is in " << JoinPath(out_dir, built.config_dir) << "\n";
  // Tested before the drives because the demo description maps a drive as well and would otherwise
  // get the general list. The C:\SLBBS and slbbs in this hint are literals that must match bbs_dir
  // in DemoDescription.
  if (demo) {
    std::cout << "Set POSTCULL_DRIVE_C=" << out_dir
              << " and give the BBS directory as C:\\SLBBS (or " << JoinPath(out_dir, "slbbs")
              << ").\n";
  } else if (!d.drives.empty()) {
    for (const auto& [letter, dir] : d.drives) {
      std::cout << "Drive " << letter << ": is " << JoinPath(out_dir, dir) << " (POSTCULL_DRIVE_"
                << letter << ")\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace postcull::builder;
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kHelp;
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--demo") {
    return Build(DemoDescription(), argv[2], true);
  }
  // rfind with position 0 is a prefix test, so a mistyped option such as "--dmo out" gets the help
  // text and 64 instead of being opened as a file. The argc test stands first, so argv[1] is read
  // here only when it exists.
  if (argc != 3 || std::string(argv[1]).rfind("--", 0) == 0) {
    std::cerr << kHelp;
    return 64;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "bbsbuild: cannot read " << argv[1] << "\n";
    return 64;
  }
  BbsDescription d;
  try {
    d = ParseDescription(in);
  } catch (const std::exception& e) {
    std::cerr << "bbsbuild: " << argv[1] << ": " << e.what() << "\n";
    return 64;
  }
  return Build(d, argv[2], false);
}
