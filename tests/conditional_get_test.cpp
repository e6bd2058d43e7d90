// quillmere-dist's answers to conditional and ranged requests for a release file: validators that
// change whenever the file does, a single Range (206, 416, several ranges answered whole),
// If-Range, and the If-* preconditions in HTTP's order; against the server on loopback, and the
// rules alone as a table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "child.h"
#include "command_line.h"
#include "conditional_get.h"
#include "dist_release.h"
#include "dist_server.h"
#include "stderr_capture.h"
#include "test_server.h"
#include "tls_connection.h"

namespace {

using namespace quilldist;
using testsupport::componentTarget;
using testsupport::rawRequest;
using testsupport::sendRaw;
using testsupport::writeFile;

// The server on a free loopback port, serving in a thread of the test.
class Running {
 public:
  // Binding happens on the caller's thread, so port is known before any request is made and a
  // failed bind throws before there is a thread to join.
  explicit Running(const std::string& release) : server_(options(release)) {
    auto bound = server_.bind();
    if (!bound.ok()) throw std::runtime_error(*bound.error);
    port = bound.value;
    thread_ = std::thread([this] { server_.serve(); });
  }
  // serve() holds the thread until stop(), so the stop has to come first or the join would not
  // return. Without the join, destroying a running std::thread would end the whole test program.
  ~Running() {
    server_.stop();
    thread_.join();
  }
  static Options options(const std::string& release) {
    Options o;
    // Port 0 asks the system for any free port; bind() returns the one it got.
    o.port = 0;
    o.cert = testsupport::testPkiFile("server.pem");
    o.key = testsupport::testPkiFile("server.key");
    o.release = release;
    return o;
  }
  int port = 0;

 private:
  DistServer server_;
  std::thread thread_;
};

// Dates a file, to the nanosecond.
void setMtime(const std::string& path, time_t seconds, long nanoseconds) {
  // Sets the access and the modification time alike. A failed assertion leaves only this helper:
  // it is recorded, and the calling test goes on.
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// selectFor gets its validators, size and clock as arguments, so these cases need neither a file
// nor a server.
TEST(ConditionalGet, TheRulesInHttpsOrder) {
  const Validators v{"\"1-64-5f.0\"", httpDate(1000000), 1000000};
  // The time of the answer, a minute after the file's date, so that the date is old enough to
  // serve in If-Range.
  const time_t later = 1000000 + 60;
  const uint64_t size = 100;
  // first and last are both inclusive offsets, and are compared only when the kind is Part.
  struct Case {
    const char* what;
    Conditions c;
    bool isGet;
    Selection::Kind kind;
    uint64_t first = 0, last = 0;
  };
  auto range = [](const char* r, const char* ifRange = nullptr) {
    Conditions c;
    c.range = r;
    c.rangeLines = 1;
    if (ifRange != nullptr) c.ifRange = ifRange;
    return c;
  };
  // Takes the conditions by value and returns the changed copy, so calls can be nested to set
  // several headers; the member pointer picks which one.
  auto with = [](Conditions c, std::optional<std::string> Conditions::*field, std::string value) {
    c.*field = value;
    return c;
  };
  const std::string date = v.lastModified;
  const std::string earlier = httpDate(1000000 - 1);
  // With 100 bytes the last offset is 99: "-5" gives 95 to 99, "-500" is cut to the whole file,
  // and a last byte of 1000 is cut to 99. A start of 100 or more cannot be satisfied, even one too
  // large for 64 bits, which must not wrap round to a small offset. A Range that is malformed, in
  // another unit or with several ranges is ignored, not refused. If-Match and If-Range compare
  // tags strongly, so a W/ tag fails there; If-None-Match compares weakly, so it matches.
  // Preconditions are settled before the range is looked at.
  const Case cases[] = {
      {"nothing asked", {}, true, Selection::Whole},
      {"a first range", range("bytes=0-9"), true, Selection::Part, 0, 9},
      {"to the end", range("bytes=90-"), true, Selection::Part, 90, 99},
      {"a suffix", range("bytes=-5"), true, Selection::Part, 95, 99},
      {"a suffix longer than the file", range("bytes=-500"), true, Selection::Part, 0, 99},
      {"a last byte past the end", range("bytes=99-1000"), true, Selection::Part, 99, 99},
      {"the unit in capitals, spaces", range("BYTES= 0-9 "), true, Selection::Part, 0, 9},
      {"an empty element beside one range", range("bytes=0-9,"), true, Selection::Part, 0, 9},
      {"a start at the end", range("bytes=100-"), true, Selection::NotSatisfiable},
      {"a start far past the end", range("bytes=99999999999999999999-"), true,
       Selection::NotSatisfiable},
      {"an empty suffix", range("bytes=-0"), true, Selection::NotSatisfiable},
      {"two ranges", range("bytes=0-0,10-19"), true, Selection::Whole},
      {"a last before the first", range("bytes=9-2"), true, Selection::Whole},
      {"another unit", range("items=0-9"), true, Selection::Whole},
      {"not a range", range("bytes=a-b"), true, Selection::Whole},
      {"a range of a HEAD", range("bytes=0-9"), false, Selection::Whole},
      {"two Range lines",
       [&] {
         Conditions c = range("bytes=0-9");
         // The text alone would select bytes 0 to 9; the count of Range lines is what turns the
         // answer into the whole file.
         c.rangeLines = 2;
         return c;
       }(),
       true, Selection::Whole},
      {"If-Range with the tag", range("bytes=10-", "\"1-64-5f.0\""), true, Selection::Part, 10, 99},
      {"If-Range with another tag", range("bytes=10-", "\"1-64-5f.1\""), true, Selection::Whole},
      {"If-Range with the tag, weak", range("bytes=10-", "W/\"1-64-5f.0\""), true,
       Selection::Whole},
      {"If-Range with the date", range("bytes=10-", date.c_str()), true, Selection::Part, 10, 99},
      {"If-Range with another date", range("bytes=10-", earlier.c_str()), true, Selection::Whole},
      {"If-Range with a date in an obsolete form",
       range("bytes=10-", "Monday, 12-Jan-70 13:46:40 GMT"), true, Selection::Part, 10, 99},
      {"If-Match with the tag",
       with(range("bytes=0-9"), &Conditions::ifMatch, "\"x\", \"1-64-5f.0\""), true,
       Selection::Part, 0, 9},
      {"If-Match with another tag", with({}, &Conditions::ifMatch, "\"x\""), true,
       Selection::PreconditionFailed},
      {"If-Match with the tag, weak", with({}, &Conditions::ifMatch, "W/\"1-64-5f.0\""), true,
       Selection::PreconditionFailed},
      {"If-Match *", with({}, &Conditions::ifMatch, "*"), true, Selection::Whole},
      {"If-Unmodified-Since before", with({}, &Conditions::ifUnmodifiedSince, earlier), true,
       Selection::PreconditionFailed},
      {"If-Unmodified-Since then", with({}, &Conditions::ifUnmodifiedSince, date), true,
       Selection::Whole},
      {"If-None-Match with the tag",
       with(range("bytes=0-9"), &Conditions::ifNoneMatch, "\"x\", W/\"1-64-5f.0\""), true,
       Selection::NotModified},
      {"If-None-Match *, a HEAD", with({}, &Conditions::ifNoneMatch, "*"), false,
       Selection::NotModified},
      {"If-None-Match with another tag", with({}, &Conditions::ifNoneMatch, "\"x\""), true,
       Selection::Whole},
      {"If-Modified-Since then", with({}, &Conditions::ifModifiedSince, date), true,
       Selection::NotModified},
      {"If-Modified-Since before", with({}, &Conditions::ifModifiedSince, earlier), true,
       Selection::Whole},
      {"If-Modified-Since not a date", with({}, &Conditions::ifModifiedSince, "yesterday"), true,
       Selection::Whole},
      {"If-None-Match decides over If-Modified-Since",
       with(with({}, &Conditions::ifNoneMatch, "\"x\""), &Conditions::ifModifiedSince, date), true,
       Selection::Whole},
      {"If-Match decides over If-Unmodified-Since",
       with(with({}, &Conditions::ifMatch, "\"1-64-5f.0\""), &Conditions::ifUnmodifiedSince,
            earlier),
       true, Selection::Whole},
  };
  for (const Case& c : cases) {
    Selection s = selectFor(c.c, v, size, c.isGet, later);
    EXPECT_EQ(s.kind, c.kind) << c.what;
    if (c.kind == Selection::Part) {
      EXPECT_EQ(s.first, c.first) << c.what;
      EXPECT_EQ(s.last, c.last) << c.what;
    }
  }
  // A date names a whole second: it matches If-Range only once that second is over, as the file
  // might yet change within it.
  EXPECT_EQ(selectFor(range("bytes=10-", date.c_str()), v, size, true, 1000000).kind,
            Selection::Whole);
  // An empty file has no range.
  EXPECT_EQ(selectFor(range("bytes=0-"), v, 0, true, later).kind, Selection::Whole);
  // The three forms of an HTTP date.
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same second in all three forms: the two-digit year 94 has to be read as 1994, and the last
  // form pads a one-digit day with a second space.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(form), std::optional<time_t>(784111777)) << form;
  }
  // Text left over after a complete date makes the whole value invalid.
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT x"), std::nullopt);
}

// The real server: validators on every file answer, 206 with its Content-Range, 416, If-Range,
// 304 and 412, each on a kept-alive connection that stays in step.
TEST(ConditionalGet, TheServerAnswersRangesAndConditions) {
  testsupport::ReleaseFolder release;
  testsupport::StderrCapture log;
  const std::string path = release.dir + "/binasset_4k.exe";
  const std::string big = release.files["binasset_4k"];
  const std::string n = std::to_string(big.size());
  // A date well in the past, since If-Range accepts a date only once its second is over.
  const time_t when = std::time(nullptr) - 100;
  // The fraction of a second cannot be shown in an HTTP date. Last-Modified must drop it, and the
  // date sent back later must still count as equal to the file's.
  setMtime(path, when, 123456789);
  Running server(release.dir);
  const std::string target = componentTarget("binasset_4k");
  auto get = [&](const std::string& headers, const char* method = "GET") {
    return sendRaw(server.port, rawRequest(method, target, "", headers));
  };

  auto whole = get("");
  ASSERT_EQ(whole.status, 200);
  const std::string etag = whole.header("ETag");
  const std::string lastModified = whole.header("Last-Modified");
  // A tag that starts with a quote is a strong one, without W/, as If-Range needs for the 206
  // cases below.
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(lastModified, httpDate(when));

  struct Case {
    std::string headers;
    int status;
    std::string contentRange;  // "(none)" when absent
    std::string body;
  };
  const Case cases[] = {
      {"Range: bytes=0-99\r\n", 206, "bytes 0-99/" + n, big.substr(0, 100)},
      {"Range: bytes=100-\r\n", 206, "bytes 100-" + std::to_string(big.size() - 1) + "/" + n,
       big.substr(100)},
      {"Range: bytes=-5\r\n", 206,
       "bytes " + std::to_string(big.size() - 5) + "-" + std::to_string(big.size() - 1) + "/" + n,
       big.substr(big.size() - 5)},
      {"Range: bytes=0-0,10-19\r\n", 200, "(none)", big},
      {"Range: bytes=" + n + "-\r\n", 416, "bytes */" + n, "range not satisfiable\n"},
      {"Range: bytes=10-\r\nIf-Range: " + etag + "\r\n", 206,
       "bytes 10-" + std::to_string(big.size() - 1) + "/" + n, big.substr(10)},
      {"Range: bytes=10-\r\nIf-Range: \"another\"\r\n", 200, "(none)", big},
      {"Range: bytes=10-\r\nIf-Range: W/" + etag + "\r\n", 200, "(none)", big},
      {"Range: bytes=10-\r\nIf-Range: " + lastModified + "\r\n", 206,
       "bytes 10-" + std::to_string(big.size() - 1) + "/" + n, big.substr(10)},
      {"Range: bytes=10-\r\nIf-Range: " + httpDate(when - 1) + "\r\n", 200, "(none)", big},
      {"If-Match: \"another\"\r\n", 412, "(none)", "precondition failed\n"},
      {"If-Unmodified-Since: " + httpDate(when - 1) + "\r\n", 412, "(none)",
       "precondition failed\n"},
      {"If-None-Match: \"another\"\r\n", 200, "(none)", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    auto r = get(c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    // The length is that of the body sent, so for a 206 it is the part's and not the file's.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    // Whole and partial answers must carry the same tag, or a client could not tell that a part
    // belongs to the file it has begun.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.header("ETag"), etag);
    }
  }
  // A HEAD is never ranged.
  auto head = get("Range: bytes=0-9\r\n", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The length stays the whole file's although ten bytes were asked for.
  EXPECT_EQ(head.header("Content-Length"), n);

  // Not modified, then a range, then the whole file, on one kept-alive connection: the 304 has no
  // body, and each answer is read in step.
  testsupport::TlsConnection c(server.port);
  // HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is sent.
  auto keptAlive = [&](const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
  };
  ASSERT_TRUE(c.send(keptAlive("If-None-Match: " + etag + "\r\n")));
  // The reader must be told that no body follows. Had the server sent one, its bytes would be
  // taken for the start of the next reply.
  auto notModified = c.readReply(/*headOnly=*/true);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.header("ETag"), etag);
  EXPECT_EQ(notModified.header("Content-Length"), "(none)");
  ASSERT_TRUE(c.send(keptAlive("If-Modified-Since: " + lastModified + "\r\n")));
  EXPECT_EQ(c.readReply(true).status, 304);
  ASSERT_TRUE(c.send(keptAlive("Range: bytes=5-9\r\n")));
  auto part = c.readReply();
  EXPECT_EQ(part.status, 206);
  // Offsets 5 to 9 inclusive are five bytes, the same 5 that the log line checked below gives
  // after the status.
  EXPECT_EQ(part.body, big.substr(5, 5));
  ASSERT_TRUE(c.send(keptAlive("")));
  // A plain request comes last: its answer matches only if nothing of the earlier replies is left
  // on the connection.
  EXPECT_TRUE(c.readReply().body == big);
  EXPECT_NE(log.text().find(" GET " + target + " 206 5 "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" GET " + target + " 304 0 "), std::string::npos) << log.text();
}

// The entity tag changes whenever the file does, even at the same size and the same second: a
// change in place (another nanosecond) or another file renamed into place (another inode) with
// the very same date.
TEST(ConditionalGet, TheTagChangesWhenTheFileDoes) {
  testsupport::ReleaseFolder release;
  testsupport::StderrCapture log;
  Running server(release.dir);
  const std::string path = release.dir + "/binaudio.exe";
  const std::string target = componentTarget("binaudio");
  std::string content = release.files["binaudio"];
  // The file keeps this second throughout, so Last-Modified could not show either of the changes
  // below.
  const time_t when = std::time(nullptr) - 50;
  setMtime(path, when, 1000);
  // Asks the running server each time, so the tag has to follow the file as it is now and not as
  // it was at the start.
  auto tagOf = [&] { return sendRaw(server.port, rawRequest("GET", target)).header("ETag"); };
  const std::string first = tagOf();

  content.back() = 'X';
  // The new file exists beside the old one until the rename, so the two cannot have the same inode
  // number. Size and date, to the nanosecond, are made equal.
  writeFile(path + ".new", content);
  setMtime(path + ".new", when, 1000);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  const std::string renamed = tagOf();
  EXPECT_NE(renamed, first);

  content.back() = 'Y';
  // Opened without O_CREAT and truncated, the file keeps its inode; it also gets its old size
  // back, as only the last byte differs.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // This has to follow the write, which sets the date to the present. Only the nanoseconds, 2000
  // after 1000, now differ from the state before.
  setMtime(path, when, 2000);
  const std::string inPlace = tagOf();
  EXPECT_NE(inPlace, renamed);
  EXPECT_NE(inPlace, first);
  // And a resumption that names an earlier file gets the whole new one.
  auto resumed = sendRaw(
      server.port, rawRequest("GET", target, "", "Range: bytes=3-\r\nIf-Range: " + first + "\r\n"));
  // Sending bytes from offset 3 here would join the end of the new file to the beginning of the
  // old one.
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, content);
}

}  // namespace
