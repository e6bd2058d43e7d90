// The reader of answers for several ranges at once (multipart/byteranges), fed by hand: no
// server, no network.

#include "net/byteranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byteranges_body.h"
#include "dist_release.h"

namespace {

// The one reader of answers for several ranges: the parts must be exactly those asked for, in
// order, between the declared boundaries; whatever is fed at a time (one byte or all), what is
// handed over is the same, and it is never a byte that the answer does not place at a range asked.
TEST(Byteranges, ReadsOnlyThePartsAskedForAndStopsAtAnyOtherShape) {
  const std::string file = testsupport::randomBytes(3000, 11);
  const std::vector<quill::HttpsPart> asked{{100, 199}, {1000, 1499}, {2990, 2999}};
  const std::vector<std::pair<uint64_t, uint64_t>> right{{100, 199}, {1000, 1499}, {2990, 2999}};
  const std::string good = testsupport::byterangesBody(file, right);
  struct Case {
    std::string name;
    std::string body;
    size_t delivered;  // parts handed over whole
    size_t begun;      // parts whose head was told
    bool finished;
    bool error;
  };
  std::string longer = good;
  longer.insert(good.find("\r\n--", good.find("bytes 100-199")), "x");
  std::string noOpening = good.substr(2);  // a body that opens with its delimiter is right too
  std::string badBoundary = good;
  badBoundary.replace(badBoundary.find("00000007", 100), 8, "00000008");
  std::string twoRanges = good;
  twoRanges.insert(twoRanges.find("Content-Range"), "Content-Range: bytes 100-199/3000\r\n");
  std::string bareFeed = good;
  bareFeed.replace(bareFeed.find("\r\nContent-Range"), 2, "\n");
  std::string longHead = good;
  longHead.insert(longHead.find("Content-Range"), "X: " + std::string(2000, 'a') + "\r\n");
  std::string manyLines = good;
  for (int i = 0; i < 20; ++i) manyLines.insert(manyLines.find("Content-Range"), "X: y\r\n");
  std::string noRange = good;
  noRange.replace(noRange.find("Content-Range"), 13, "Content-Rangf");
  const Case cases[] = {
      {"as asked", good, 3, 3, true, false},
      {"without the line end before the first delimiter", noOpening, 3, 3, true, false},
      {"out of order", testsupport::byterangesBody(file, {{1000, 1499}, {100, 199}, {2990, 2999}}),
       0, 0, false, true},
      {"overlapping", testsupport::byterangesBody(file, {{100, 199}, {150, 1499}, {2990, 2999}}), 1,
       1, false, true},
      {"coalesced", testsupport::byterangesBody(file, {{100, 1499}, {2990, 2999}}), 0, 0, false,
       true},
      {"a part longer than declared", longer, 1, 1, false, true},
      {"another boundary after a part", badBoundary, 1, 1, false, true},
      {"a part short of the last", testsupport::byterangesBody(file, {{100, 199}, {1000, 1499}}), 2,
       2, false, true},
      {"a part more",
       testsupport::byterangesBody(file, {{100, 199}, {1000, 1499}, {2990, 2999}, {0, 9}}), 3, 3,
       false, true},
      {"two Content-Range fields", twoRanges, 0, 0, false, true},
      {"a bare line feed", bareFeed, 0, 0, false, true},
      {"a part head line of 2 KB", longHead, 0, 0, false, true},
      {"a part head of 22 lines", manyLines, 0, 0, false, true},
      {"no Content-Range", noRange, 0, 0, false, true},
      {"cut in the second part", good.substr(0, good.find("bytes 1000-1499") + 200), 1, 2, false,
       false},
      {"nothing", "", 0, 0, false, false},
      // Every part came, but the answer is not as asked: failed, and so not finished.
      {"an epilogue that goes on", good + std::string(100, 'x'), 3, 3, false, true},
      {"not multipart", file.substr(100, 100), 0, 0, false, true},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, c.body.size() + 1}) {
      SCOPED_TRACE(c.name + ", fed " + std::to_string(step) + " at a time");
      std::vector<std::string> got(asked.size());
      std::vector<int> heads(asked.size(), 0);
      quill::ByterangesReader reader(
          "00000000000000000007", asked,
          [&](size_t part, std::string_view range) {
            ++heads.at(part);
            EXPECT_EQ(range, "bytes " + std::to_string(asked[part].from) + "-" +
                                 std::to_string(asked[part].to) + "/3000");
            return true;
          },
          [&](size_t part, const char* data, size_t size) {
            EXPECT_EQ(heads.at(part), 1);
            got.at(part).append(data, size);
            return true;
          });
      bool going = true;
      for (size_t at = 0; at < c.body.size() && going; at += step) {
        going = reader.feed(c.body.data() + at, std::min(step, c.body.size() - at));
      }
      EXPECT_EQ(reader.finished(), c.finished);
      EXPECT_EQ(reader.error().has_value(), c.error) << reader.error().value_or("");
      EXPECT_EQ(going, !c.error);
      EXPECT_EQ(reader.delivered(), c.delivered);
      EXPECT_EQ(reader.begun(), c.begun);
      EXPECT_FALSE(reader.refused());
      for (size_t i = 0; i < asked.size(); ++i) {
        const std::string want = file.substr(asked[i].from, asked[i].to - asked[i].from + 1);
        if (i < c.delivered) {
          EXPECT_TRUE(got[i] == want) << i;
        } else {
          EXPECT_TRUE(want.compare(0, got[i].size(), got[i]) == 0) << i;
          EXPECT_LT(got[i].size(), want.size()) << i;
        }
      }
    }
  }

  // A receiver that refuses stops the reading, and it is told so.
  quill::ByterangesReader refusing(
      "00000000000000000007", asked, [](size_t, std::string_view) { return true; },
      [](size_t part, const char*, size_t) { return part == 0; });
  EXPECT_FALSE(refusing.feed(good.data(), good.size()));
  EXPECT_TRUE(refusing.refused());
  EXPECT_FALSE(refusing.error());
  EXPECT_EQ(refusing.delivered(), 1u);

  struct Type {
    std::string text;
    std::optional<std::string> boundary;
  };
  const Type types[] = {
      {"multipart/byteranges; boundary=00000000000000000007", "00000000000000000007"},
      {"Multipart/ByteRanges;boundary=\"a'b(c)\"", "a'b(c)"},
      {"multipart/byteranges; charset=x; boundary=abc", "abc"},
      {"multipart/byteranges", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/byteranges; boundary=a; boundary=b", std::nullopt},
      {"multipart/byteranges; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/byteranges; boundary=a\r\nb", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/octet-stream", std::nullopt},
  };
  for (const Type& t : types) {
    EXPECT_EQ(quill::byterangesBoundary(t.text), t.boundary) << t.text;
  }
}

}  // namespace
