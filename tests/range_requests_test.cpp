// What getRanges makes of each answer to a request for several ranges, above both HTTPS clients:
// the parts it delivers, those it asks for again one by one, and what the origin has shown, which
// decides how many ranges every later request asks for.

#include "net/range_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quill::HttpsHead;
using quill::HttpsOutcome;
using quill::HttpsPart;
using quill::RangeAnswer;
using quill::RangePlanner;
using quill::RangeStep;
using quill::RangeSupport;
using Kind = HttpsOutcome::Kind;
using Shown = RangeSupport::Shown;

std::string fileBytes(size_t size) {
  std::string file(size, '\0');
  for (size_t i = 0; i < size; ++i) file[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return file;
}

std::string multipart(const std::string& file, const std::vector<HttpsPart>& parts) {
  std::string body;
  for (const HttpsPart& p : parts) {
    body += "\r\n--B7\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(p.from) + "-" + std::to_string(p.to) + "/" +
            std::to_string(file.size()) + "\r\n\r\n" + file.substr(p.from, p.to - p.from + 1);
  }
  return body + "\r\n--B7--\r\n";
}

HttpsHead head(int status, std::string contentType, std::string contentRange = {}) {
  HttpsHead h;
  h.status = status;
  h.contentType = std::move(contentType);
  h.contentRange = std::move(contentRange);
  return h;
}

}  // namespace

// Each form of answer: whatever is not the ranges asked, in order, shows that the origin gives no
// several ranges at once, and the next requests ask for one each; a busy server or a cut
// connection shows nothing of the kind.
TEST(RangeRequests, EachAnswerOtherThanThePartsAskedMeansSingleRangesAfter) {
  const std::string file = fileBytes(3000);
  const std::vector<HttpsPart> parts{{100, 199}, {1000, 1499}, {2990, 2999}};
  const std::string range = "bytes 100-2999/3000";
  const std::string type = "multipart/byteranges; boundary=B7";
  std::string honest = multipart(file, parts);
  struct Case {
    const char* name;
    HttpsHead head;
    std::string body;
    Kind transport;  // how the request ended, unless the answer ended it
    Shown shown;
    std::vector<Kind> outcomes;  // of the parts not asked for again
    std::vector<size_t> again;
  };
  const Case cases[] = {
      {"as asked",
       head(206, type),
       honest,
       Kind::Complete,
       Shown::Gives,
       {Kind::Complete, Kind::Complete, Kind::Complete},
       {}},
      {"refused (416)",
       head(416, "", "bytes */3000"),
       "",
       Kind::Complete,
       Shown::Refuses,
       {},
       {0, 1, 2}},
      {"the whole file (200)",
       head(200, "application/octet-stream"),
       file,
       Kind::Complete,
       Shown::Refuses,
       {},
       {0, 1, 2}},
      {"one coalesced range",
       head(206, "application/octet-stream", range),
       file.substr(100),
       Kind::Complete,
       Shown::Refuses,
       {},
       {0, 1, 2}},
      {"the first range alone",
       head(206, "application/octet-stream", "bytes 100-199/3000"),
       file.substr(100, 100),
       Kind::Complete,
       Shown::Refuses,
       {Kind::Complete},
       {1, 2}},
      {"reordered",
       head(206, type),
       multipart(file, {parts[0], parts[2], parts[1]}),
       Kind::Complete,
       Shown::Refuses,
       {Kind::Complete},
       {1, 2}},
      {"ends before its last part",
       head(206, type),
       multipart(file, {parts[0], parts[1]}),
       Kind::Complete,
       Shown::Refuses,
       {Kind::Complete, Kind::Complete},
       {2}},
      {"busy (503)",
       head(503, "text/plain"),
       "busy",
       Kind::Complete,
       Shown::Nothing,
       {},
       {0, 1, 2}},
      {"cut in its second part",
       head(206, type),
       honest.substr(0, honest.size() / 2),
       Kind::ReadError,
       Shown::Gives,
       {Kind::Complete, Kind::ReadError, Kind::ReadError},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got(parts.size());
    quill::HttpsOnPartHead onHead = [&](size_t part, const HttpsHead& h) {
      EXPECT_EQ(h.contentRange, "bytes " + std::to_string(parts[part].from) + "-" +
                                    std::to_string(parts[part].to) + "/3000");
      return true;
    };
    quill::HttpsOnPartData onData = [&](size_t part, const char* data, size_t size) {
      got[part].append(data, size);
      return true;
    };
    RangeAnswer answer({0, 1, 2}, parts, onHead, onData);
    EXPECT_EQ(answer.rangeText(), "100-199,1000-1499,2990-2999");
    RangeStep step = answer.head(c.head);
    // In pieces of a few bytes, as a slow link brings them.
    for (size_t at = 0; step == RangeStep::Go && at < c.body.size(); at += 7) {
      step = answer.data(c.body.data() + at, std::min<size_t>(7, c.body.size() - at));
    }
    EXPECT_NE(step, RangeStep::Stop);
    std::vector<HttpsOutcome> outcomes(parts.size(), {Kind::Stopped, "not told"});
    const HttpsOutcome transport =
        step == RangeStep::Drop ? HttpsOutcome{Kind::Stopped, {}} : HttpsOutcome{c.transport, {}};
    EXPECT_EQ(answer.settle(transport, "GET /f: ", outcomes), c.again);
    EXPECT_EQ(answer.shown(), c.shown);
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(outcomes[i].kind, c.outcomes[i]) << outcomes[i].error;
      if (c.outcomes[i] == Kind::Complete) {
        EXPECT_EQ(got[i], file.substr(parts[i].from, parts[i].to - parts[i].from + 1));
      }
    }
    for (size_t place : c.again) EXPECT_TRUE(got[place].empty()) << place;

    // What every later request of the run asks for.
    RangeSupport support;
    if (c.shown == Shown::Gives) support.gives("https://cdn.example:443");
    if (c.shown == Shown::Refuses) support.refuses("https://cdn.example:443");
    const Shown now = support.of(quill::originOf("https://CDN.example:443/f.exe"));
    std::vector<HttpsPart> later;
    for (uint64_t i = 0; i < 40; ++i) later.push_back({i * 100, i * 100 + 49});
    RangePlanner planner(later, 4, quill::kMaxRangesPerRequest);
    EXPECT_EQ(planner.next(now, false).size() == 1, c.shown == Shown::Refuses);
    EXPECT_EQ(support.anyRefused(), c.shown == Shown::Refuses);
  }
}

// A refusal holds for the rest of the run, for its origin alone; until an origin has shown what it
// does, one request for several goes at a time, carrying all but a part for each other request in
// flight; touching parts never share a request.
TEST(RangeRequests, PlansRequestsByWhatTheOriginShowed) {
  RangeSupport support;
  support.refuses("https://a:1");
  support.gives("https://a:1");
  support.gives("https://b:1");
  EXPECT_EQ(support.of("https://a:1"), Shown::Refuses);
  EXPECT_EQ(support.of("https://b:1"), Shown::Gives);
  EXPECT_EQ(support.of("https://c:1"), Shown::Nothing);
  EXPECT_EQ(quill::originOf("https://Host:8443/x/y?z"), "https://host:8443");

  std::vector<HttpsPart> parts;
  for (uint64_t i = 0; i < 20; ++i) parts.push_back({i * 100, i * 100 + 49});
  {
    RangePlanner planner(parts, 4, quill::kMaxRangesPerRequest);
    EXPECT_EQ(planner.next(Shown::Nothing, false).size(), 17u);
    EXPECT_EQ(planner.next(Shown::Nothing, true).size(), 1u);
    planner.askAlone(3);
    EXPECT_EQ(planner.next(Shown::Gives, false), std::vector<size_t>{3});
    EXPECT_EQ(planner.next(Shown::Gives, false).size(), 2u);
    EXPECT_FALSE(planner.more());
  }
  {
    RangePlanner planner(parts, 4, quill::kMaxRangesPerRequest);
    EXPECT_EQ(planner.next(Shown::Gives, false).size(), 5u);
    EXPECT_EQ(planner.next(Shown::Refuses, false).size(), 1u);
    EXPECT_EQ(planner.takeRest().size(), 14u);
  }
  const std::vector<HttpsPart> touching{{0, 99}, {100, 199}, {300, 399}};
  RangePlanner planner(touching, 1, quill::kMaxRangesPerRequest);
  EXPECT_EQ(planner.next(Shown::Gives, false), std::vector<size_t>{0});
  EXPECT_EQ(planner.next(Shown::Gives, false), (std::vector<size_t>{1, 2}));
}

// More in flight where single ranges are all a server takes: over HTTP/2, streams enough to keep
// a long link's bandwidth-delay product under way, within what a server allows; over HTTP/1.1,
// or where several ranges go in one request, the connections asked for, never more than 8.
TEST(RangeRequests, StreamsInFlightWhereEachRangeIsARequest) {
  struct Case {
    const char* name;
    size_t asked;
    bool singleRanges;
    bool http2;
    uint64_t meanPart;
    size_t inFlight;
  };
  const Case cases[] = {
      {"HTTP/1.1, single ranges", 8, true, false, 4096, 8},
      {"HTTP/1.1, never past 8 connections", 100, true, false, 4096, 8},
      {"HTTP/2, several ranges a request", 8, false, true, 4096, 8},
      {"HTTP/2, single ranges of 64 KiB", 8, true, true, 65536, 64},
      {"HTTP/2, small single ranges", 8, true, true, 4096, quill::kMaxStreamsInFlight},
      {"HTTP/2, single ranges of 1 MiB", 8, true, true, 1 << 20, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quill::requestsInFlight(c.asked, c.singleRanges, c.http2, c.meanPart), c.inFlight);
  }
}
