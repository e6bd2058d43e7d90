// What resumption reads from the server (Content-Range, validators) and from the disk (a kept
// partial and its record), with real files: whatever a crash, a power cut or a stranger left, only
// bytes that the record vouches for are ever taken.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proc_support.h"
#include "test_server.h"
#include "update/download.h"
#include "update/partial.h"

namespace {

namespace fs = std::filesystem;
using quill::KeptPartial;
using quill::kPartialBlock;
using quill::PartialIdentity;

TEST(Resume, ContentRangeIsReadInItsOneExactForm) {
  // An empty range means that the text must be refused.
  struct Case {
    const char* text;
    std::optional<quill::ContentRange> range;
  };
  // The accepted ranges keep first <= last < complete, both ends counted from 0 and included:
  // "0-0/1" is the one byte of a one-byte file, while in "5-10/10" the last possible byte is 9.
  // The unit may be in another letter case. The overflow row has twenty nines, more than the
  // 1.8e19 that 64 bits can hold.
  const Case cases[] = {
      {"bytes 100-199/200", quill::ContentRange{100, 199, 200}},
      {"Bytes 0-0/1", quill::ContentRange{0, 0, 1}},
      {"bytes 5-4/10", std::nullopt},                    // ends before it starts
      {"bytes 5-10/10", std::nullopt},                   // past the end
      {"bytes */200", std::nullopt},                     // the form of a 416
      {"bytes 1-2/*", std::nullopt},                     // unknown length
      {"bytes -1-2/3", std::nullopt},                    // signs
      {"bytes +1-2/3", std::nullopt},                    // signs
      {"bytes 1 -2/3", std::nullopt},                    // blanks
      {"bytes 1-2/3 ", std::nullopt},                    // trailing text
      {"items 1-2/3", std::nullopt},                     // another unit
      {"bytes 0-1/99999999999999999999", std::nullopt},  // overflow
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<quill::ContentRange> got = quill::parseContentRange(c.text);
    // Fatal on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.range.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.range->first);
      EXPECT_EQ(got->last, c.range->last);
      EXPECT_EQ(got->complete, c.range->complete);
    }
  }
}

TEST(Resume, TheValidatorIsAStrongETagElseTheDateElseNone) {
  struct Case {
    const char* what;
    std::string etag, lastModified, validator;
    std::string date = "Wed, 21 Oct 2015 07:28:01 GMT";  // when the answer was made
  };
  // One second before the default answer date in Case. That second is what lets the date serve as
  // a validator: with equal dates the file could have changed once more after the answer without
  // its date moving, so the result is empty.
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  const Case cases[] = {
      {"strong ETag", "\"5f3c-1a\"", date, "\"5f3c-1a\""},
      {"weak ETag: the date", "W/\"5f3c-1a\"", date, date},
      {"weak ETag alone", "W/\"5f3c-1a\"", "", ""},
      {"no ETag", "", date, date},
      {"nothing", "", "", ""},
      {"unquoted ETag", "5f3c", date, date},
      {"ETag with a line break", "\"a\r\nX-Evil: 1\"", "", ""},
      {"date with a control character", "", "Wed\x01", ""},
      {"ETag past 256 bytes", "\"" + std::string(300, 'a') + "\"", date, date},
      // The file may have changed again within the second of its date.
      {"answer made in the second of the date", "", date, "", date},
      {"answer made before the date", "", date, "", "Wed, 21 Oct 2015 07:27:59 GMT"},
      {"answer without a date", "", date, "", ""},
      {"answer with an unreadable date", "", date, "", "yesterday"},
      {"date unreadable", "", "Wed, 21 Oct 2015", ""},
      {"strong ETag whatever the dates", "\"x\"", date, "\"x\"", date},
      {"answer dated in an obsolete form", "", date, date, "Wednesday, 21-Oct-15 07:28:01 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quill::HttpsHead head;
    head.etag = c.etag;
    head.lastModified = c.lastModified;
    head.date = c.date;
    // An empty string stands for no validator. The order shows in the rows: a quoted ETag wins
    // without a look at the dates, a weak, unquoted or overlong one gives way to Last-Modified,
    // and that is used only if the answer's own date can be read and is later.
    EXPECT_EQ(quill::rangeValidator(head), c.validator);
  }
}

TEST(Resume, HttpDatesAreReadInTheirThreeForms) {
  // The first three rows are one moment in three spellings, the second with a two-digit year that
  // must come out as 1994. The leap day row ends one second before 1 March 2028, which is day
  // 21244 since 1970: 21244 * 86400 - 1 = 1835481599. Zero is a valid result, so a refusal is an
  // empty optional and not a number.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"Sun, -6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quill::parseHttpDate(text), seconds);
  }
}

// A part must be of the version that the If-Range named: it names that very validator, else it is
// refused, naming nothing included (a server that ignores If-Range may serve another build).
TEST(Resume, APartNamingAnotherValidatorIsOfAnotherVersion) {
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Case {
    const char* what;
    std::string sent, etag, lastModified;
    bool another;
  };
  // The kind of validator sent decides which header is compared. A sent date is held against
  // Last-Modified alone, so "the same date" passes although the ETag is "b"; a sent ETag is held
  // against the ETag alone, so a matching date cannot stand in for a missing one. With nothing
  // sent there is nothing to contradict.
  const Case cases[] = {
      {"the same ETag", "\"a\"", "\"a\"", "", false},
      {"another ETag", "\"a\"", "\"b\"", date, true},
      {"no ETag", "\"a\"", "", date, true},
      {"nothing at all", "\"a\"", "", "", true},
      {"the same date", date, "\"b\"", date, false},
      {"another date", date, "", "Wed, 21 Oct 2015 07:28:02 GMT", true},
      {"no date", date, "\"b\"", "", true},
      {"nothing sent", "", "\"b\"", date, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quill::HttpsHead head;
    head.etag = c.etag;
    head.lastModified = c.lastModified;
    EXPECT_EQ(quill::anotherVersion(head, c.sent).has_value(), c.another);
  }
}

// Just the length varies between tests; the other fields are fixed so that identities can be
// compared whole.
PartialIdentity identityOf(uint64_t length) {
  return {"binaudio.exe", "https://localhost/distribution-windows/quillmere/binaudio.exe", "2.0",
          "\"v1\"", length};
}

TEST(Resume, TheRecordHeaderReadsBackAndAnythingElseIsRefused) {
  const PartialIdentity id = identityOf(5 * kPartialBlock + 7);
  const std::string header = quill::encodePartialHeader(id);
  // The bytes appended after the header show that decoding finds the header's end by itself. It
  // reports that end as the second value, the place where the block check values start.
  auto decoded = quill::decodePartialHeader(header + "records follow");
  ASSERT_TRUE(decoded.ok()) << *decoded.error;
  EXPECT_EQ(decoded.value.first, id);
  EXPECT_EQ(decoded.value.second, header.size());

  // Returns a changed copy, so each refusal below starts from the same valid header.
  auto withByte = [&](size_t at, char c) {
    std::string h = header;
    h[at] = c;
    return h;
  };
  PartialIdentity tooLongVersion = id;
  tooLongVersion.version = std::string(70000, 'v');
  EXPECT_FALSE(quill::canRecord(tooLongVersion));
  // A length of zero is refused as well: there would be no block to record.
  PartialIdentity empty = id;
  empty.completeLength = 0;
  EXPECT_FALSE(quill::canRecord(empty));
  // A planted record's validator goes out as If-Range: it may hold nothing that an answer's could
  // not, a line break that would start another header least of all. Such a record is written by
  // hand, as encodePartialHeader would, and does not read back.
  auto handMade = [](const PartialIdentity& planted) {
    // Builds the header field by field: 16 bytes of magic, the header's length in 4, the block
    // size in 4, the complete length in 8, four texts each preceded by its length in 4, and a
    // check value in 8.
    std::string record = "quillmere-part-1";
    std::string fields;
    auto put = [](std::string& out, uint64_t n, int bytes) {
      // Most significant byte first: for 4 bytes the shifts are 24, 16, 8 and 0.
      for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out += static_cast<char>((n >> shift) & 0xff);
      }
    };
    put(fields, kPartialBlock, 4);
    put(fields, planted.completeLength, 8);
    for (const std::string* t :
         {&planted.component, &planted.url, &planted.version, &planted.validator}) {
      put(fields, t->size(), 4);
      fields += *t;
    }
    // The length counts the whole header: the magic already in record, these 4 bytes, the fields
    // and the 8 bytes of the check value. For id that is 16 + 4 + 108 + 8 = 136.
    put(record, record.size() + 4 + fields.size() + 8, 4);
    record += fields;
    // The all-ones index belongs to no block that a 64-bit length could reach, so the header's
    // check value is kept apart from those of the blocks. It covers everything before it, the
    // magic and the length included.
    quill::BlockCheck check(~uint64_t{0});
    check.update(record.data(), record.size());
    put(record, check.finish(), 8);
    return record;
  };
  // Shows that the hand-made header equals the encoder's byte for byte. Without this, the refusals
  // below might come from a mistake in the builder instead of the validator.
  ASSERT_EQ(handMade(id), header);
  // A line break, a control character (0x7f), one byte more than the 256 allowed, and nothing at
  // all.
  for (const std::string& validator :
       {std::string("\"v1\"\r\nX-Injected: 1"), std::string("\"v\x7f\""), std::string(257, 'v'),
        std::string()}) {
    PartialIdentity planted = id;
    planted.validator = validator;
    EXPECT_FALSE(quill::canRecord(planted)) << validator;
    // The check value is correct here, so decoding has to judge the validator itself; a matching
    // check value alone does not make a record acceptable.
    EXPECT_FALSE(quill::decodePartialHeader(handMade(planted)).ok()) << validator;
  }
  // The offsets follow from the layout: byte 16 is the top byte of the header's length, so 0x7f
  // there claims about 2 GiB. The component's text starts at 36, after the magic, the length, the
  // block size, the complete length and its own length, so byte 40 is the "u" of "binaudio.exe".
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"torn", header.substr(0, header.size() - 1)},
      {"another magic", withByte(0, 'Q')},
      {"a field changed", withByte(40, static_cast<char>(header[40] ^ 1))},
      {"the check value changed",
       withByte(header.size() - 1, static_cast<char>(header.back() ^ 1))},
      {"a length beyond the header", withByte(16, '\x7f')},
  };
  for (const auto& [what, bytes] : refused) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(quill::decodePartialHeader(bytes).ok());
  }
}

TEST(Resume, ABlockCheckDependsOnItsBytesAndPlaceNotOnHowTheyArrive) {
  const std::string block = testsupport::patternBytes(kPartialBlock);
  // The cuts are ascending offsets, not piece lengths: {1, 33, 34, 32768, 100001} feeds pieces of
  // 1, 32, 1, 32734 and 67233 bytes, and the update after the loop feeds the rest. With no cuts
  // the block arrives in one piece.
  auto valueOf = [](uint64_t index, const std::string& bytes, std::vector<size_t> cuts) {
    quill::BlockCheck check(index);
    size_t at = 0;
    for (size_t cut : cuts) {
      check.update(bytes.data() + at, cut - at);
      at = cut;
    }
    check.update(bytes.data() + at, bytes.size() - at);
    return check.finish();
  };
  const uint64_t whole = valueOf(3, block, {});
  EXPECT_EQ(valueOf(3, block, {1, 33, 34, 32768, 100001}), whole);
  // The same bytes at another index must give another value, so a block moved to a different place
  // in the file is noticed.
  EXPECT_NE(valueOf(4, block, {}), whole);
  std::string flipped = block;
  // Flips a single bit.
  flipped[777777] ^= 0x10;
  EXPECT_NE(valueOf(3, flipped, {}), whole);
  // Both inputs are nothing but zeros, so they differ in length alone; the length must count in
  // the value too.
  EXPECT_NE(valueOf(3, std::string(kPartialBlock, '\0'), {}),
            valueOf(3, std::string(kPartialBlock - 8, '\0'), {}));
}

// A partial of `blocks` whole blocks and `extra` bytes, written as a download writes it.
void writePartial(const std::string& target, const PartialIdentity& id, const std::string& bytes) {
  auto begun = KeptPartial::begin(target, id);
  ASSERT_TRUE(begun.ok()) << *begun.error;
  // Pieces of 32 KiB, so that a block is filled by many appends and the check value has to be
  // carried from one to the next.
  for (size_t at = 0; at < bytes.size(); at += 32768) {
    size_t n = std::min<size_t>(32768, bytes.size() - at);
    ASSERT_TRUE(begun.value.append(bytes.data() + at, n).ok());
  }
  // Ends the writing with both files left on the disk, for reopen() to find.
  begun.value.keep();
}

void spoilByte(const fs::path& file, uint64_t at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  // Besides going back to the same byte, this seek is needed because a file stream may not switch
  // from reading to writing without one. The XOR below changes the byte whatever it was.
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x40));
}

// Whatever is on the disk, reopen takes only the leading whole blocks whose check values hold,
// never the whole file, and removes what it cannot take.
TEST(Resume, AKeptPartialIsTakenOnlyAsFarAsItsRecordVouchesForIt) {
  // Five whole blocks and a short sixth, so both the rule for whole blocks and the one for the
  // last block come into play.
  const uint64_t complete = 5 * kPartialBlock + 1000;
  const std::string file = testsupport::patternBytes(complete);
  const PartialIdentity id = identityOf(complete);
  struct Case {
    const char* what;
    uint64_t written;                               // bytes the download wrote
    std::function<void(const fs::path& dir)> then;  // what became of them
    uint64_t held;                                  // 0: nothing taken, all removed
    // The version passed to reopen(). The partial itself is written as "2.0", so another value
    // here makes it a partial of a different version.
    std::string version = "2.0";
  };
  const fs::path data = "binaudio.exe.partial";
  const fs::path record = "binaudio.exe.partial.meta";
  // In the first row the 500 bytes after the third block are dropped, since an unfinished block
  // has no check value to vouch for it. Where a check value is changed, the record ends in four
  // values of 8 bytes, so the byte 24 from the end is the first of the second value, and just the
  // block before it is taken.
  const Case cases[] = {
      {"as written: whole blocks", 3 * kPartialBlock + 500, [](const fs::path&) {},
       3 * kPartialBlock},
      {"the whole file (its run ended before the rename): its short last block is asked again",
       complete, [](const fs::path&) {}, 5 * kPartialBlock},
      {"less than a block", kPartialBlock - 1, [](const fs::path&) {}, 0},
      {"bytes lost at the end (shorter than recorded)", 4 * kPartialBlock,
       [&](const fs::path& d) { fs::resize_file(d / data, 2 * kPartialBlock + 10); },
       2 * kPartialBlock},
      {"zeros where bytes were not flushed", 4 * kPartialBlock,
       [&](const fs::path& d) {
         std::fstream f(d / data, std::ios::in | std::ios::out | std::ios::binary);
         // Five bytes into the second block. The third and fourth blocks are intact but are lost
         // as well, because what is taken must run unbroken from the start.
         f.seekp(static_cast<std::streamoff>(kPartialBlock + 5));
         f << std::string(1000, '\0');
       },
       kPartialBlock},
      {"a byte changed", 4 * kPartialBlock, [&](const fs::path& d) { spoilByte(d / data, 100); },
       0},
      {"a check value changed", 4 * kPartialBlock,
       [&](const fs::path& d) { spoilByte(d / record, fs::file_size(d / record) - 8 * 3); },
       kPartialBlock},
      {"records of later blocks lost", 4 * kPartialBlock,
       [&](const fs::path& d) {
         // Cuts 19 of the 32 bytes of check values. The 13 left are one whole value and 5 bytes of
         // a torn one, so one block is taken.
         fs::resize_file(d / record, fs::file_size(d / record) - 8 * 2 - 3);
       },
       kPartialBlock},
      {"longer than the file", 4 * kPartialBlock,
       [&](const fs::path& d) { fs::resize_file(d / data, complete + 1); }, 0},
      {"more records than blocks", 4 * kPartialBlock,
       [&](const fs::path& d) {
         // Three more values make seven, but the file has six blocks even with its short last one.
         // Such a record is refused as a whole, not trimmed to the values that fit.
         std::ofstream(d / record, std::ios::app | std::ios::binary) << std::string(8 * 3, 'x');
       },
       0},
      {"a torn record", 4 * kPartialBlock,
       [&](const fs::path& d) { fs::resize_file(d / record, 30); }, 0},
      {"no record", 4 * kPartialBlock, [&](const fs::path& d) { fs::remove(d / record); }, 0},
      {"no bytes", 4 * kPartialBlock, [&](const fs::path& d) { fs::remove(d / data); }, 0},
      {"the bytes are a symbolic link", 4 * kPartialBlock,
       [&](const fs::path& d) {
         // The link leads to the very bytes that were written, so their content would pass every
         // check; the refusal has to come from the link itself.
         fs::rename(d / data, d / "elsewhere");
         fs::create_symlink(d / "elsewhere", d / data);
       },
       0},
      {"the record is a symbolic link", 4 * kPartialBlock,
       [&](const fs::path& d) {
         fs::rename(d / record, d / "elsewhere");
         fs::create_symlink(d / "elsewhere", d / record);
       },
       0},
      {"the bytes are a pipe", 4 * kPartialBlock,
       [&](const fs::path& d) {
         fs::remove(d / data);
         // Opening a pipe for reading normally waits for a writer, and here there is none, so an
         // ordinary blocking open would hang the test.
         ASSERT_EQ(::mkfifo((d / data).c_str(), 0600), 0);
       },
       0},
      {"the bytes have a second name", 4 * kPartialBlock,
       [&](const fs::path& d) { fs::create_hard_link(d / data, d / "elsewhere"); }, 0},
      {"another version announced", 4 * kPartialBlock, [](const fs::path&) {}, 0, "2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    const std::string target = (dir / "binaudio.exe").string();
    writePartial(target, id, file.substr(0, c.written));
    c.then(dir.path());
    // Notes whether the case set a file aside, and reads its content before reopen(), which
    // removes what it refuses and could reach that file through a link.
    const bool elsewhere = fs::exists(fs::symlink_status(dir / "elsewhere"));
    const std::string elsewhereBefore = elsewhere ? testsupport::readFile(dir / "elsewhere") : "";

    std::string seen;
    std::optional<KeptPartial> kept =
        KeptPartial::reopen(target, id.url, c.version,
                            [&](const char* bytes, size_t size) { seen.append(bytes, size); });

    EXPECT_EQ(kept.has_value(), c.held > 0);
    // Holds for refused partials too: with a changed byte in the first block nothing may be handed
    // over, so a block has to be checked before its bytes are passed on. The comparison sits
    // inside EXPECT_TRUE so that a failure prints a size and not megabytes of data.
    EXPECT_TRUE(seen == file.substr(0, c.held)) << seen.size();
    if (kept) {
      EXPECT_EQ(kept->held(), c.held);
      EXPECT_EQ(kept->identity(), id);
      // What lies beyond the bytes taken is cut off; writing goes on from there.
      EXPECT_EQ(fs::file_size(dir / data), c.held);
      // Appends the rest of the file from the first byte not taken. For the first row that is two
      // whole blocks and 1000 bytes after the three held.
      ASSERT_TRUE(kept->append(file.data() + c.held, complete - c.held).ok());
      kept->keep();
      EXPECT_TRUE(testsupport::readFile(dir / data) == file);
      // And the record now vouches for every whole block written.
      std::optional<KeptPartial> again = KeptPartial::reopen(target, id.url, c.version, {});
      ASSERT_TRUE(again.has_value());
      // Five and not six: the last 1000 bytes are in the data file, but the block that completes
      // the file is left to be asked for again.
      EXPECT_EQ(again->held(), 5 * kPartialBlock);
    } else {
      // Nothing of it is left, and nothing that a link led to was touched.
      std::vector<std::string> left = testsupport::folderNames(dir.path());
      // The data file and its record must both be gone, so the folder is empty or holds just the
      // file set aside.
      std::vector<std::string> expected;
      if (elsewhere) expected.push_back("elsewhere");
      EXPECT_EQ(left, expected);
      if (elsewhere) {
        EXPECT_TRUE(testsupport::readFile(dir / "elsewhere") == elsewhereBefore);
      }
    }
  }
}

TEST(Resume, AWholeFileOfWholeBlocksIsTakenUpToItsLastBlock) {
  // So that the server still confirms, with the last block, that the file is the one it serves.
  testsupport::ScratchDir dir;
  const std::string target = (dir / "binaudio.exe").string();
  const PartialIdentity id = identityOf(3 * kPartialBlock);
  writePartial(target, id, testsupport::patternBytes(3 * kPartialBlock));
  std::optional<KeptPartial> kept = KeptPartial::reopen(target, id.url, id.version, {});
  ASSERT_TRUE(kept.has_value());
  // All three blocks have valid check values, yet the third is given up: holding it would leave no
  // byte to ask the server for.
  EXPECT_EQ(kept->held(), 2 * kPartialBlock);
}

TEST(Resume, AFolderInThePlaceOfAPartialIsLeftAloneAndNothingIsKept) {
  testsupport::ScratchDir dir;
  const std::string target = (dir / "binaudio.exe").string();
  fs::create_directory(dir / "binaudio.exe.partial");
  // A file inside makes the folder impossible to remove with a plain delete and would betray a
  // recursive one.
  std::ofstream(dir / "binaudio.exe.partial" / "inside") << "keep me";
  EXPECT_FALSE(KeptPartial::reopen(target, identityOf(10).url, "2.0", {}).has_value());
  EXPECT_FALSE(KeptPartial::begin(target, identityOf(10)).ok());
  // begin() must also leave no record file behind when it fails.
  EXPECT_EQ(testsupport::folderNames(dir.path()), std::vector<std::string>{"binaudio.exe.partial"});
  EXPECT_EQ(testsupport::readFile(dir / "binaudio.exe.partial" / "inside"), "keep me");
}

}  // namespace
