// The text form of a BbsDescription, read by the bbsbuild command.
//
// A description file is a list of sections, each a header line in brackets followed by
// "Key = value" lines; blank lines and lines starting with "#" are ignored; keys are not
// case-sensitive; anything not given keeps the builder's default. Numbers are decimal, or
// hexadecimal with "0x"; flag sets are four numbers separated by blanks; yes/no values are
// "yes", "no", "1", "0", "true", "false".
//
//   [bbs]            Dir = slbbs          (where CONFIG.SL2 goes, relative to the output dir)
//                    Drive = C .          (a DOS drive and its host directory; repeatable)
//                    Current = slbbs      (the program's current directory)
//                    Case = lower|upper   Seed = 12345
//   [config]         NodeNumber NodeCount ConfigVersion DataPath ChatPath DateStyle
//                    DelayMethod LabelColor ValueColor ClosingColor Size Present
//   [nodes] [chat]   Placement = data|bbs|both|absent   Size = <bytes>
//   [users]          User = <name> (repeatable; replaces the default users)
//                    RecordSize DataOffset Present
//   [subboards] [filedirs]   RecordSize DataOffset Present   (the directory files)
//   [subboard NAME]  Path Text40 Value FlagsA Text25 OptionB FlagsB OptionA Record
//                    Base = yes|no
//                    (the first [subboard] section replaces the default subboards)
//   [filedir NAME]   Path Text40 Value FlagsA DirPath DirOption1 DirOption2 DirValue1
//                    DirValue2 OptionASource Record   (the first replaces the defaults)
//   [base NAME]      IdOffset FreeHeaders FreeHeader = <old Number> (repeatable)
//                    FreeTextBlocks FreeMembers HeaderShuffle TextShuffle MemberShuffle
//                    HeaderRecordSize HeaderDataOffset TextRecordSize TextDataOffset
//                    MemberRecordSize MemberDataOffset MessageCount NoMemberFor = <name>
//                    MembersForRecipients Value FlagsA Text40 Text25 OptionB FlagsB OptionA
//   [member NAME]    Name = <member name>   Record
//   [message NAME]   Number Id From To Date = yy-mm-dd | Age = <days before today>
//                    TimesRead ReplyTo Text NoText ShareTextOf ShareFromBlock Record
//                    Moved BaseNextRecord RecipientNextRecord
//
// NAME is a subboard name; [base], [member] and [message] give the subboard a base (and
// create the subboard, with Path NAME\, when no section or default names it). In Text,
// "\n" stands for a line end (CR LF); every other character is taken as written.
#pragma once

#include <istream>
#include <string>

#include "tools/builder/bbs_builder.h"

namespace postcull::builder {

// Reads a description; throws std::invalid_argument naming the line of an error.
BbsDescription ParseDescription(std::istream& in);

}  // namespace postcull::builder
