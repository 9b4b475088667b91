// The file layouts of a Searchlight 2.x BBS as the two test oracles, the sample-BBS
// builder (tools/builder) and the base checker (tools/checker), read and write them.
//
// The oracles are written apart from the program and share none of its code, so that a
// test which runs the program and then builds or checks the files gets a second opinion.
// They share this one statement of the offsets, so each offset is written down once for
// both of them. Offsets are within the file or the record; all integers little-endian
// (tools/layout/fields.h), strings CountedString(N): a length byte and room for N bytes.
//
// Record files (.HDR, .MSG, .MBR, SUBBOARD.SL2, FILEDIR.SL2, USER.SL2):
//   FileHeader at offset 0, 12 bytes: 0 (2) not interpreted, 2 (2) record size (unsigned),
//     4 (4) data offset: file position of record 1, 8 (4) free-list head (0: empty).
//   A free record: byte 0 FFh, byte 1 kept as it was, 2 (4) the next free record.
//   TreeHeader of a tree file at offset 12: 12 (4) root, 16 (8) not interpreted; the tree
//     header ends at 24. Tree record: 1 (4) left link, 5 (4) right link.
//
// CONFIG.SL2 (6858 bytes, no FileHeader): 57 NodeNumber, 59 NodeCount, 61 ConfigVersion
//   (16 bits each), 155 DataPath CS(45), 201 ChatPath CS(60), 811 DateStyle,
//   816 DelayMethod, 2147 LabelColor, 2154 ValueColor, 2156 ClosingColor.
// NODES.SL2: 128-byte records from offset 0; CHAT.SL2: 512-byte records from offset 0.
// USER.SL2 record: 1 Name CS(25) (not read by the program).
// SUBBOARD.SL2 record: 17 Name CS(8), 26 Path CS(40), 67 Text40 CS(40), 108 Value (16),
//   110 FlagsA (4), 114 Text25 CS(25), 140 OptionB, 141 FlagsB (4), 145 OptionA.
// FILEDIR.SL2 record: 17 Name, 26 Path, 67 Text40, 108 Value, 110 FlagsA as above,
//   114 DirPath CS(38), 153 DirOption1, 154 DirOption2, 155 DirValue1 (16),
//   157 DirValue2 (16), 159 OptionA source.
//
// Header file (.HDR): the BaseHeader at 12 (128 bytes), the ByNumber table at 140 and the
// ById table at 4236 (1024 slots of 4 bytes each, bucket = key mod 1024, each slot the
// header record that heads the bucket's chain), then 256-byte message headers from the
// data offset (8332) on.
//   BaseHeader, relative to offset 12: 0 Value (16), 2 FlagsA (4), 6 Text40 CS(40),
//     47 Text25 CS(25), 80 OptionB, 83 MessageCount, 91 FirstMessage, 95 LastMessage
//     (32 bits each; the two ends are Numbers), 108 FlagsB (4), 112 OptionA.
//
//   | offset | width | field                  | offset | width | field                |
//   |--------|-------|------------------------|--------|-------|----------------------|
//   |      0 |     1 | Status (FFh free)      |    198 |     4 | BasePrev (Number)    |
//   |      1 |     4 | Number                 |    202 |     4 | BaseNext (Number)    |
//   |      5 |     4 | Id                     |    206 |     4 | ThreadPrev (Id)      |
//   |      9 |     4 | NumberChain (record)   |    210 |     4 | ThreadNext (Id)      |
//   |     13 |     4 | IdChain (record)       |    214 |     4 | ThreadFirst (Id)     |
//   |     17 |     4 | TextStart (block)      |    218 |     4 | LastReply (Id)       |
//   |     21 |    30 | FromName CS(29)        |    222 |     4 | ReplyTo (Id)         |
//   |     51 |    73 | ToName CS(72)          |    226 |     4 | RecipientPrev (Num.) |
//   |    124 |     3 | Date (y, m, d)         |    230 |     4 | RecipientNext (Num.) |
//   |    127 |     4 | TimesRead              |    236 |     4 | BaseNextRecord       |
//   |    131 |     4 | ReplyCount             |    240 |     4 | RecipientNextRecord  |
//
// Text file (.MSG): 256-byte blocks from the data offset (12) on: 0 UseCount (FFh on a
//   free block), 1..251 text, 252 (4) NextBlock.
// Member file (.MBR): a tree file; records of 61 to 128 bytes from the data offset (24)
//   on: 1 left, 5 right, 17 Name CS(25), 53 FirstMessage, 57 LastMessage (Numbers).
//   A message is filed under the member whose Name is the first 25 characters of its
//   ToName, upper-cased (a to z only).
#pragma once

#include <cstddef>
#include <cstdint>

namespace postcull::layout {

// --- CONFIG.SL2, NODES.SL2, CHAT.SL2 ---
inline constexpr std::size_t kConfigSize = 6858;
inline constexpr std::size_t kConfigNodeNumber = 57;
inline constexpr std::size_t kConfigNodeCount = 59;
inline constexpr std::size_t kConfigVersion = 61;
inline constexpr std::size_t kConfigDataPath = 155;
inline constexpr std::size_t kConfigDataPathCapacity = 45;
inline constexpr std::size_t kConfigChatPath = 201;
inline constexpr std::size_t kConfigChatPathCapacity = 60;
inline constexpr std::size_t kConfigDateStyle = 811;
inline constexpr std::size_t kConfigDelayMethod = 816;
inline constexpr std::size_t kConfigLabelColor = 2147;
inline constexpr std::size_t kConfigValueColor = 2154;
inline constexpr std::size_t kConfigClosingColor = 2156;

inline constexpr std::size_t kNodeRecordSize = 128;
inline constexpr std::size_t kChatRecordSize = 512;

// --- every record file: FileHeader, free records, tree files ---
inline constexpr std::size_t kFileHeaderSize = 12;
inline constexpr std::size_t kHeaderRecordSize = 2;  // FileHeader: the record size
inline constexpr std::size_t kHeaderDataOffset = 4;  // FileHeader: the data offset
inline constexpr std::size_t kHeaderFreeHead = 8;    // FileHeader: the free-list head
inline constexpr std::size_t kRecordStatus = 0;      // byte 0 of a record: kFreeMark when free
inline constexpr std::size_t kFreeNext = 2;
inline constexpr std::uint8_t kFreeMark = 0xFF;
inline constexpr std::size_t kTreeRoot = 12;
inline constexpr std::size_t kTreeHeaderEnd = 24;
inline constexpr std::size_t kLeftLink = 1;
inline constexpr std::size_t kRightLink = 5;

// --- SUBBOARD.SL2 and FILEDIR.SL2 records ---
inline constexpr std::size_t kDirName = 17;
inline constexpr std::size_t kDirPath = 26;
inline constexpr std::size_t kDirText40 = 67;
inline constexpr std::size_t kDirValue = 108;
inline constexpr std::size_t kDirFlagsA = 110;
inline constexpr std::size_t kDirText25 = 114;
inline constexpr std::size_t kDirOptionB = 140;
inline constexpr std::size_t kDirFlagsB = 141;
inline constexpr std::size_t kDirOptionA = 145;
inline constexpr std::size_t kDirDirPath = 114;
inline constexpr std::size_t kDirDirOption1 = 153;
inline constexpr std::size_t kDirDirOption2 = 154;
inline constexpr std::size_t kDirDirValue1 = 155;
inline constexpr std::size_t kDirDirValue2 = 157;
inline constexpr std::size_t kDirOptionASource = 159;

// --- header file (.HDR): base header and hash tables ---
inline constexpr std::size_t kBaseHeaderOffset = 12;
inline constexpr std::size_t kBaseHeaderSize = 128;
inline constexpr std::size_t kBaseValue = 0;
inline constexpr std::size_t kBaseFlagsA = 2;
inline constexpr std::size_t kBaseText40 = 6;
inline constexpr std::size_t kBaseText25 = 47;
inline constexpr std::size_t kBaseOptionB = 80;
inline constexpr std::size_t kBaseMessageCount = 83;
inline constexpr std::size_t kBaseFirstMessage = 91;
inline constexpr std::size_t kBaseLastMessage = 95;
inline constexpr std::size_t kBaseFlagsB = 108;
inline constexpr std::size_t kBaseOptionA = 112;
inline constexpr std::size_t kBucketCount = 1024;
inline constexpr std::size_t kByNumberTable = kBaseHeaderOffset + kBaseHeaderSize;  // 140
inline constexpr std::size_t kByIdTable = kByNumberTable + 4 * kBucketCount;        // 4236
inline constexpr std::size_t kHashTablesEnd = kByIdTable + 4 * kBucketCount;        // 8332
inline constexpr std::int32_t kHdrDataOffset = static_cast<std::int32_t>(kHashTablesEnd);

// --- header file (.HDR): message header records ---
inline constexpr std::size_t kMessageHeaderSize = 256;
inline constexpr std::size_t kMsgStatus = 0;
inline constexpr std::size_t kMsgNumber = 1;
inline constexpr std::size_t kMsgId = 5;
inline constexpr std::size_t kMsgNumberChain = 9;
inline constexpr std::size_t kMsgIdChain = 13;
inline constexpr std::size_t kMsgTextStart = 17;
inline constexpr std::size_t kMsgFromName = 21;
inline constexpr std::size_t kMsgFromNameCapacity = 29;
inline constexpr std::size_t kMsgToName = 51;
inline constexpr std::size_t kMsgToNameCapacity = 72;
inline constexpr std::size_t kMsgDate = 124;
inline constexpr std::size_t kMsgTimesRead = 127;
inline constexpr std::size_t kMsgReplyCount = 131;
inline constexpr std::size_t kMsgBasePrev = 198;
inline constexpr std::size_t kMsgBaseNext = 202;
inline constexpr std::size_t kMsgThreadPrev = 206;
inline constexpr std::size_t kMsgThreadNext = 210;
inline constexpr std::size_t kMsgThreadFirst = 214;
inline constexpr std::size_t kMsgLastReply = 218;
inline constexpr std::size_t kMsgReplyTo = 222;
inline constexpr std::size_t kMsgRecipientPrev = 226;
inline constexpr std::size_t kMsgRecipientNext = 230;
inline constexpr std::size_t kMsgBaseNextRecord = 236;
inline constexpr std::size_t kMsgRecipientNextRecord = 240;

// --- text file (.MSG) ---
inline constexpr std::size_t kTextBlockSize = 256;
inline constexpr std::size_t kTextUseCount = 0;
inline constexpr std::size_t kTextData = 1;
inline constexpr std::size_t kTextDataSize = 251;
inline constexpr std::size_t kTextNextBlock = 252;

// --- member file (.MBR) ---
inline constexpr std::size_t kMemberName = 17;
inline constexpr std::size_t kMemberNameCapacity = 25;
inline constexpr std::size_t kMemberFirstMessage = 53;
inline constexpr std::size_t kMemberLastMessage = 57;
inline constexpr std::size_t kMemberRecordMinSize = kMemberLastMessage + 4;  // 61: every field
inline constexpr std::size_t kMemberRecordMaxSize = 128;
// The characters of ToName that name the member a message is filed under.
inline constexpr std::size_t kRecipientKeyLength = kMemberNameCapacity;

}  // namespace postcull::layout
