// The message-base checker: reads the three files of a base (.HDR, .MSG, .MBR),
// or takes their bytes from memory, and verifies every invariant that the BBS
// and POSTCULL rely on.
//
// It reads the files itself (tools/checker/base_image.h), sharing no code with
// the program, so a test that runs the program and then this checker gets an
// independent verdict. Every walk over links is bounded by the record count of
// its file and remembers what it has visited, so a loop or a link past the end
// is a finding, never a hang or a crash.
//
// What a sound base satisfies (each violation is one problem line naming the
// record, message or member and the values found):
//   - file headers: .HDR and .MSG records of 256 bytes, .MBR records of 61 to
//     128; data offsets past the header data (8332 for .HDR, 12 for .MSG, 24
//     for .MBR) and not past the end of the file.
//   - every record of each file is either live or on the free list: a live
//     header has Status other than FFh; a live text block is reached from the
//     TextStart of a live header; a live member record is in the member tree.
//     The free lists are acyclic, in range, hold only records marked FFh, and
//     no record is both live and free. A record that is neither (a block that
//     no message reaches and that is not free, a header or block marked FFh
//     but not on the free list, a member record outside the tree) is a
//     problem: nothing would ever give its space back.
//   - Number and Id are positive and unique; the ByNumber and ById hash chains
//     hold every live header exactly once, in the bucket key mod 1024, in
//     strictly descending key order, and no free record.
//   - the base list (BasePrev/BaseNext) is doubly linked, holds every live
//     header once, starts at FirstMessage and ends at LastMessage of the base
//     header, and MessageCount is the number of live headers.
//   - each member's recipient list (RecipientPrev/RecipientNext) is doubly
//     linked, holds exactly the messages whose ToName (first 25 characters,
//     upper-cased) is the member's Name, and its ends are the member's
//     FirstMessage and LastMessage (both 0 for an empty list).
//   - the thread chains (ThreadPrev/ThreadNext) are doubly linked and every
//     message's ThreadFirst is the Id of the first message of its chain.
//   - ReplyCount equals the number of live messages whose ReplyTo names it.
//   - text chains are acyclic, inside the file, reach no free block, and each
//     block's UseCount equals the number of live headers whose chain reaches it.
//   - the member tree is acyclic, each record reached once, and a search tree
//     in byte-wise name order (a prefix first).
// Notes (reported, but the base is still sound): stale BaseNextRecord and
// RecipientNextRecord hints (the program only uses them as hints); a ReplyTo
// or LastReply naming a message that is no longer in the base (deleting a
// message repairs only its direct parent and the replies that directly follow
// it, as the BBS's own deletion does); a message whose recipient has no member
// record; bytes after the last whole record of a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postcull::checker {

struct CheckReport {
  std::vector<std::string> problems;  // one line per violated invariant
  std::vector<std::string> notes;     // findings that leave the base sound
  bool files_read = true;             // false when a file could not be found or read
  std::int32_t messages = 0;          // live message headers
  std::int32_t members = 0;           // live member records in the tree
  std::int32_t text_blocks = 0;       // text blocks in use by live messages

  // For each problem, the name of the file it was found in (as the report's
  // lines name the files), so that a caller can say which file to look at.
  std::vector<std::string> problem_files;

  bool Sound() const { return problems.empty(); }
};

// The names a check gives the three files in its report lines.
struct BaseFileNames {
  std::string hdr = "MAIL.HDR", msg = "MAIL.MSG", mbr = "MAIL.MBR";
};

// Checks a base held in memory: the bytes of its three files, as whole files.
// A check needs nothing on disk, and the report is the one CheckBase gives for
// files of these bytes and names.
CheckReport CheckBaseImages(const std::vector<std::uint8_t>& hdr,
                            const std::vector<std::uint8_t>& msg,
                            const std::vector<std::uint8_t>& mbr, const BaseFileNames& names = {});

// Checks the base whose three files are at the given host paths: reads them
// whole, then checks their bytes as CheckBaseImages does, naming each file by
// the last component of its path. A file that cannot be read is a problem with
// files_read false; the others are still checked as far as they can be alone.
CheckReport CheckBase(const std::string& hdr_path, const std::string& msg_path,
                      const std::string& mbr_path);

// Host paths of a base's three files; empty when not found.
struct BaseFiles {
  std::string hdr, msg, mbr;
};

// Finds <base_name>.HDR, .MSG and .MBR in host_dir, matching names
// case-insensitively (an emulator may write them in lower case; an exact
// match wins). When host_dir holds no such header file but has a
// subdirectory named base_name (as a BBS directory holds MAIL\), looks there.
// The .MSG and .MBR are looked for beside the .HDR found.
BaseFiles FindBaseFiles(const std::string& host_dir, const std::string& base_name);

// FindBaseFiles, then CheckBase. A file that is not found is a problem with
// files_read false.
CheckReport CheckBaseInDirectory(const std::string& host_dir, const std::string& base_name);

// Finds the .MSG and .MBR beside a given header file path (same stem,
// case-insensitive) and checks the base.
CheckReport CheckBaseAtHeader(const std::string& hdr_path);

}  // namespace postcull::checker
