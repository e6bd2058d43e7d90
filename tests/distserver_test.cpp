// The reference distribution server: its seven resources, the 404 for every other target, the
// 400 and 500 answers, the access log, stopping, and the built program under its stop signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/state.h"
#include "child.h"
#include "command_line.h"
#include "dist_release.h"
#include "dist_server.h"
#include "formats/chunk_index.h"
#include "index.h"
#include "net/https_client.h"
#include "release.h"
#include "routing.h"
#include "stderr_capture.h"
#include "tls_connection.h"
#include "update/download.h"
#include "update/version_client.h"

namespace {

using namespace quilldist;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

// Holds the certificate files used below: the server presents server.pem with server.key,
// other-server.key is a key that does not match that certificate, and the updater's client is
// given ca.pem.
const std::string kPki = QUILLMERE_TEST_PKI;
const std::string kRequestBody = testsupport::kVersionsRequestBody;
const std::string kVersionsJson = testsupport::kReleaseVersionsJson;
// The exact bytes answered for a release with neither chunk indexes nor numbered signatures.
// Several tests compare against it to show that nothing was added to the answer.
const std::string kVersionsAnswer = testsupport::kReleaseVersionsAnswer;

using Reply = testsupport::RawReply;
using Connection = testsupport::TlsConnection;
using CapturedLog = testsupport::StderrCapture;
using Release = testsupport::ReleaseFolder;
using testsupport::componentTarget;
using testsupport::sendRaw;

// The text in extraHeaders goes into the request as it stands, so a caller ends each field with
// its own \r\n, as the Range requests below do.
std::string request(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& extraHeaders = "") {
  return testsupport::rawRequest(method, target, body, extraHeaders);
}

// The server on a free loopback port, serving in a thread of the test.
class Running {
 public:
  // Binding happens here, on the test's thread, so the port is known and a failure can be thrown
  // before any thread exists. The thread starts last, when every member is already initialized,
  // including served_, which is declared after thread_.
  explicit Running(const std::string& release, uint64_t rate = 0)
      : server_(options(release, rate)) {
    auto bound = server_.bind();
    if (!bound.ok()) throw std::runtime_error(*bound.error);
    port = bound.value;
    // The serving thread writes served_ without a lock. That holds because stop() reads it after
    // join(), which orders the write before the read.
    thread_ = std::thread([this] { served_ = server_.serve(); });
  }
  // A std::thread destroyed while still joinable ends the whole process, so the destructor must
  // stop and join even when a test leaves early on a failed ASSERT.
  ~Running() { stop(); }
  // May be called again: after the first join the thread is no longer joinable, so a later call,
  // such as the destructor's, just returns the stored result. That result is what serve()
  // returned.
  bool stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
    return served_;
  }
  // Static and public so that tests which drive a DistServer themselves, without the serving
  // thread, start from the same working options and change just what they examine.
  static Options options(const std::string& release, uint64_t rate) {
    Options o;
    // Port 0 lets the system pick a free port, so tests do not collide. The real number comes back
    // from bind().
    o.port = 0;
    o.cert = kPki + "/server.pem";
    o.key = kPki + "/server.key";
    o.release = release;
    o.rate = rate;
    return o;
  }
  int port = 0;

 private:
  // Declared before thread_, so it is destroyed after it: the serving thread uses the server until
  // it has been joined.
  DistServer server_;
  std::thread thread_;
  bool served_ = false;
};

TEST(DistServer, AnswersTheVersionRequestWithTheReleaseRecordInFieldOrder) {
  Release release;
  CapturedLog log;
  Running server(release.dir);
  Reply r = sendRaw(server.port, request("POST", "/versions", kRequestBody));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Compared byte for byte, so a change in field order or spacing fails here even though the JSON
  // would mean the same.
  EXPECT_EQ(r.body, kVersionsAnswer);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(kVersionsAnswer.size()));
  // In absolute form, as Wine's WinHTTP sends it through a proxy: the same resource.
  for (const char* target :
       {"https://dist.quillmere.test:443/versions", "HTTPS://127.0.0.1/versions"}) {
    // Neither target names the port the server really listens on, and the second has its scheme in
    // capitals and no port. The resource is therefore found by the path, not by matching the host
    // and port.
    SCOPED_TRACE(target);
    Reply absolute = sendRaw(server.port, request("POST", target, kRequestBody));
    EXPECT_EQ(absolute.status, 200);
    EXPECT_EQ(absolute.body, kVersionsAnswer);
  }
}

// The version answer announces chunk indexes when, and only when, the release has one for each of
// the six components (quillmere-dist index writes them), and each is served as it is.
TEST(DistServer, AnnouncesAndServesChunkIndexesWhenAllSixAreThere) {
  Release release;
  CapturedLog log;
  Running server(release.dir);
  // Asks anew at each call, so the answer reflects the folder as it is at that moment. The server
  // is never restarted while the indexes appear.
  auto versions = [&] { return sendRaw(server.port, request("POST", "/versions", kRequestBody)); };
  for (const char* name : testsupport::kComponents) {
    // Checked before this component's index is written, so the passes see 0, 1, 2 and so on up to
    // 5 indexes in place. None of these incomplete sets may be announced.
    EXPECT_EQ(versions().body, kVersionsAnswer) << "before " << name << "'s index";
    // Plain text naming the component instead of a generated index: it shows that the file's bytes
    // are served unchanged, and that no component gets another's index.
    const std::string index = "index of " + std::string(name);
    testsupport::writeFile(release.dir + "/" + name + ".exe.chunks", index);
    Reply r = sendRaw(server.port, request("GET", componentTarget(name) + ".chunks"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, index);
  }
  Reply all = versions();
  EXPECT_EQ(all.body, testsupport::kPublishedVersionsAnswer);
  EXPECT_EQ(quill::parseVersions(all.body).value.chunks, quill::kChunkIndexVersion);
  // One that is not a regular file is as good as missing.
  std::filesystem::remove(release.dir + "/binaudio.exe.chunks");
  // The name exists again but as a folder, so a mere check for existence would still count six
  // indexes. The announcement has to be withdrawn on the next request.
  std::filesystem::create_directory(release.dir + "/binaudio.exe.chunks");
  EXPECT_EQ(versions().body, kVersionsAnswer);
}

// An indexed release's files are also at their content's address, which the answer gives: served
// there (ranges and validators as at the fixed name) as never changing, while the fixed names stay
// revalidated; an address that no index of the release gives is not found.
TEST(DistServer, ServesEachIndexedFileAtItsContentsAddressAsNeverChanging) {
  Release release;
  CapturedLog log;
  Running server(release.dir);
  // Runs after the server has started, so the content addresses must be picked up from the folder
  // by a running server.
  ASSERT_TRUE(quilldist::indexRelease(release.dir).ok());
  Reply answer = sendRaw(server.port, request("POST", "/versions", kRequestBody));
  EXPECT_EQ(answer.body, testsupport::publishedAnswer(release.files));
  // Reads the digests back with the updater's own parser, so both sides are held to the same
  // format and not just to the expected text.
  EXPECT_EQ(quill::parseVersions(answer.body).value.sha256,
            testsupport::contentDigestsOf(release.files));
  const std::string prefix = "/distribution-windows/quillmere/";
  for (const char* name : testsupport::kComponents) {
    SCOPED_TRACE(name);
    const std::string& bytes = release.files[name];
    const std::string at = prefix + testsupport::contentFile(bytes);
    Reply whole = sendRaw(server.port, request("GET", at));
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == bytes);
    EXPECT_EQ(whole.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_FALSE(whole.header("ETag").empty());
    // Range ends are inclusive: 1-3 means the bytes at offsets 1, 2 and 3, which is substr(1, 3),
    // a start and a count.
    Reply part = sendRaw(server.port, request("GET", at, "", "Range: bytes=1-3\r\n"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, bytes.substr(1, 3));
    Reply index = sendRaw(server.port, request("GET", at + ".chunks"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, readFile(release.dir + "/" + name + ".exe.chunks"));
    // The same bytes under the fixed name must not be cached as unchanging, because the next
    // release puts other content under that name.
    Reply fixed = sendRaw(server.port, request("HEAD", componentTarget(name)));
    EXPECT_EQ(fixed.header("Cache-Control"), "no-cache");
  }
  const std::string other = prefix + "sha256/" + std::string(64, 'e');
  // In order: a well-formed digest that no component has, its index, one digit too few (63), one
  // too many (65), capital letters, and a path that climbs out of the folder to a real component.
  for (const std::string& target :
       {other, other + ".chunks", other.substr(0, other.size() - 1), other + "0",
        prefix + "sha256/" + std::string(64, 'E'), prefix + "sha256/../binaudio.exe"}) {
    EXPECT_EQ(sendRaw(server.port, request("GET", target)).status, 404) << target;
  }
}

// The version answer gives a signed release its number when the six signature files carry one and
// the same (in the clear, before the signature); otherwise it gives none, and says why.
TEST(DistServer, AnnouncesTheReleaseNumberTheSixSignaturesCarry) {
  Release release;
  CapturedLog log;
  Running server(release.dir);
  auto versions = [&] { return sendRaw(server.port, request("POST", "/versions", kRequestBody)); };
  // Every signature's text ends in its component's name, so the six files differ and have just the
  // leading number in common. That number alone must be what is compared.
  auto signAll = [&](const std::string& number) {
    for (const char* name : testsupport::kComponents) {
      writeFile(release.dir + "/" + name + ".exe.sig", number + " c2lnbmF0dXJl" + name + "\n");
    }
  };
  // Drops the closing brace of the plain answer and appends the field with a new one, so the
  // number is expected as the last field and as a JSON number without quotes.
  const std::string with43 =
      kVersionsAnswer.substr(0, kVersionsAnswer.size() - 1) + ",\"release\":43}";
  signAll("43");
  EXPECT_EQ(versions().body, with43);
  EXPECT_EQ(quill::parseVersions(versions().body).value.release, 43u);
  struct Case {
    const char* what;
    std::string binaudioSignature;  // empty: none
    std::string logged;             // empty: announced
  };
  // Each case spoils binaudio's signature alone. In the last one, 043 would equal 43 if it were
  // read leniently as a number; it must count as carrying no number.
  const Case cases[] = {
      {"one of release 41", "41 c2lnbmF0dXJl\n",
       "the release announces no release number: the signatures carry different release numbers "
       "(updater 43, application 43, binaudio 41, binasset_4k 43, binasset_high 43, binasset_low "
       "43); sign the whole release again with one number"},
      {"one without a number", "c2lnbmF0dXJl\n",
       "the release announces no release number: only some signatures carry a release number "
       "(updater 43, application 43, binasset_4k 43, binasset_high 43, binasset_low 43); sign "
       "the whole release again"},
      {"one missing", "", "only some signatures carry a release number"},
      {"one with a leading zero", "043 c2lnbmF0dXJl\n", "only some signatures carry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts all six back to 43, so that nothing of the previous case remains. Binaudio's file is
    // then removed, which already is the state the "one missing" case needs.
    signAll("43");
    std::filesystem::remove(release.dir + "/binaudio.exe.sig");
    if (!c.binaudioSignature.empty())
      writeFile(release.dir + "/binaudio.exe.sig", c.binaudioSignature);
    // A disagreement does not fail the request: the client still gets the versions, without a
    // release number, and the reason goes to the log.
    EXPECT_EQ(versions().body, kVersionsAnswer);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
  // Unsigned: no number, and nothing to say.
  for (const char* name : testsupport::kComponents) {
    std::filesystem::remove(release.dir + "/" + name + ".exe.sig");
  }
  EXPECT_EQ(versions().body, kVersionsAnswer);
}

TEST(DistServer, ServesEachComponentWithItsLength) {
  Release release;
  CapturedLog log;
  Running server(release.dir);
  for (const char* name : testsupport::kComponents) {
    SCOPED_TRACE(name);
    Reply r = sendRaw(server.port, request("GET", componentTarget(name)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(release.files[name].size()));
    EXPECT_TRUE(r.body == release.files[name]);  // not EXPECT_EQ: a mismatch would print MiBs
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    Reply head = sendRaw(server.port, request("HEAD", componentTarget(name)));
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the length that GET would send, while its body stays empty.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(release.files[name].size()));
    EXPECT_EQ(head.body, "");
    // An unsigned release has no signatures.
    EXPECT_EQ(sendRaw(server.port, request("GET", componentTarget(name) + ".sig")).status, 404);
    // The same resource named in absolute form, as Wine's WinHTTP names it through a proxy.
    Reply absolute = sendRaw(
        server.port, request("GET", "https://dist.quillmere.test:443" + componentTarget(name)));
    EXPECT_EQ(absolute.status, 200);
    EXPECT_TRUE(absolute.body == release.files[name]);
  }
  // A signed release: each component's signature beside it, served the same way.
  for (const char* name : testsupport::kComponents) {
    // Written while the server runs: the .sig targets that were just answered with 404 must now be
    // found without a restart.
    writeFile(release.dir + "/" + name + ".exe.sig", std::string("c2lnbmF0dXJl") + name + "\n");
  }
  for (const char* name : testsupport::kComponents) {
    SCOPED_TRACE(std::string(name) + ".exe.sig");
    std::string sig = std::string("c2lnbmF0dXJl") + name + "\n";
    Reply r = sendRaw(server.port, request("GET", componentTarget(name) + ".sig"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, sig);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(sig.size()));
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    Reply head = sendRaw(server.port, request("HEAD", componentTarget(name) + ".sig"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(sig.size()));
  }
  // A single range gets its part (206); several ranges, or a range of a HEAD, the whole file;
  // a range wholly past the end 416 (conditional_get_test.cpp has them all).
  const std::string big = release.files["binasset_4k"];
  const std::string size = std::to_string(big.size());
  struct RangeCase {
    std::string range;
    int status;
    std::string body;
  };
  // The file has 3145745 bytes. 0-99 is inclusive, so 100 bytes; -5 is the last five; 99999999
  // starts past the end. The last range starts at offset 3145744 and asks for ten bytes beyond the
  // final one, so it is cut down to that single byte.
  const RangeCase ranges[] = {
      {"bytes=0-99", 206, big.substr(0, 100)},
      {"bytes=-5", 206, big.substr(big.size() - 5)},
      {"bytes=100-", 206, big.substr(100)},
      {"bytes=0-0,10-19", 200, big},
      {"bytes=99999999-100000000", 416, "range not satisfiable\n"},
      {"bytes=" + std::to_string(big.size() - 1) + "-" + std::to_string(big.size() + 9), 206,
       big.substr(big.size() - 1)},
  };
  for (const RangeCase& range : ranges) {
    SCOPED_TRACE(range.range);
    Reply r = sendRaw(server.port, request("GET", componentTarget("binasset_4k"), "",
                                           "Range: " + range.range + "\r\n"));
    EXPECT_EQ(r.status, range.status);
    // The length is that of the body sent, the part for a 206 and the short message for a 416, not
    // the size of the file.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(range.body.size()));
    EXPECT_TRUE(r.body == range.body);
  }
  Reply rangedHead = sendRaw(
      server.port, request("HEAD", componentTarget("binasset_4k"), "", "Range: bytes=0-99\r\n"));
  // Ranges apply to GET, so this HEAD is answered as if the Range field were not there, with the
  // whole file's length.
  EXPECT_EQ(rangedHead.status, 200);
  EXPECT_EQ(rangedHead.header("Content-Length"), size);
  // An empty component is served as an empty body.
  writeFile(release.dir + "/binaudio.exe", "");
  Reply empty = sendRaw(server.port, request("GET", componentTarget("binaudio")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");
}

TEST(DistServer, AnswersNotFoundForEveryOtherTarget) {
  Release release;
  // Files a traversal or a loose match could reach: beside the release, inside it but not a
  // component, and a component that is a symbolic link to a file outside.
  symlink((release.tmp / "secret.txt").c_str(), (release.dir + "/linked.exe").c_str());
  // symlink() does not replace an existing name, so the real component has to be removed first.
  unlink((release.dir + "/application.exe").c_str());
  symlink((release.tmp / "secret.txt").c_str(), (release.dir + "/application.exe").c_str());
  CapturedLog log;
  Running server(release.dir);
  // The shared cases are copied into a local list, which the forms below then extend for this test
  // alone.
  auto cases = testsupport::notFoundCases();
  // Forms that only this server is asked about: nginx refuses them before any routing.
  cases.push_back({"GET", "*"});
  cases.push_back({"OPTIONS", "*"});
  cases.push_back({"TRACE", "/versions"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Methods that normally carry a body get the valid version request, so a 404 here cannot be
    // blamed on the body.
    bool withBody = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    Reply r = sendRaw(server.port, request(c.method, c.target, withBody ? kRequestBody : ""));
    EXPECT_EQ(r.status, 404);
    // secret.txt contains this phrase. Finding it in a reply would mean that a link was followed
    // or a path climbed out of the release, whatever the status said.
    EXPECT_EQ(r.body.find("outside the release"), std::string::npos);
    EXPECT_EQ(r.body.find("not a component"), std::string::npos);
  }
  // The client sees the same 404 as for an unknown target; the operator finds the actual reason in
  // the log.
  EXPECT_NE(log.text().find("application.exe: a symbolic link, not served"), std::string::npos);
}

TEST(DistServer, KeepsAConnectionInStepAfterRefusingARequestWithABody) {
  Release release;
  CapturedLog log;
  Running server(release.dir);
  Connection c(server.port);
  // Written out by hand without a Connection field, so under HTTP/1.1 the connection stays open.
  // If the server answered 404 without reading the announced body, the JSON would be taken for the
  // start of the next request line.
  std::string keepAlive = "POST /other HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                          std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody;
  ASSERT_TRUE(c.send(keepAlive));
  EXPECT_EQ(c.readReply().status, 404);
  // The refused body was read, so the next request on the connection is understood.
  ASSERT_TRUE(c.send(request("POST", "/versions", kRequestBody)));
  Reply r = c.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kVersionsAnswer);
}

TEST(DistServer, RefusesAnyOtherVersionRequestBody) {
  // The second value says whether the body is accepted. Matching is done on the parsed JSON, so
  // white space and key order are free, while names and values are case-sensitive and there must
  // be exactly these two string members. A quoted string that contains the JSON, or text after the
  // object, is refused.
  const std::pair<std::string, bool> cases[] = {
      {kRequestBody, true},
      {R"({ "G" : "quillmere" ,  "Os":"windows" } )", true},
      {"\n" + kRequestBody + "\n", true},
      {"", false},
      {"null", false},
      {"{}", false},
      {R"({"Os":"windows"})", false},
      {R"({"G":"quillmere"})", false},
      {R"({"Os":"linux","G":"quillmere"})", false},
      {R"({"Os":"windows","G":"other"})", false},
      {R"({"os":"windows","g":"quillmere"})", false},
      {R"({"Os":"Windows","G":"quillmere"})", false},
      {R"({"Os":"windows","Game":"quillmere"})", false},
      {R"({"Os":"windows","G":"quillmere","x":1})", false},
      {R"({"Os":"windows","G":null})", false},
      {R"({"Os":["windows"],"G":"quillmere"})", false},
      {R"(["Os","windows","G","quillmere"])", false},
      {R"("{\"Os\":\"windows\",\"G\":\"quillmere\"}")", false},
      {kRequestBody + "x", false},
      {kRequestBody + kRequestBody, false},
      {R"({"Os":"windows","G":"quillmere")", false},
  };
  // The table is checked on the function directly. The requests below then show just once how a
  // refusal looks over the connection.
  for (const auto& [body, accepted] : cases) {
    EXPECT_EQ(isVersionsRequest(body), accepted) << body;
  }
  Release release;
  CapturedLog log;
  Running server(release.dir);
  Reply r = sendRaw(server.port, request("POST", "/versions", R"({"Os":"linux","G":"quillmere"})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("expected the body"), std::string::npos);
  // 100000 spaces would also fail as JSON, with a 400. The 413 shows that the size limit applies
  // before the body is examined.
  Reply big = sendRaw(server.port, request("POST", "/versions", std::string(100000, ' ')));
  EXPECT_EQ(big.status, 413);
}

TEST(DistServer, AnswersServerErrorWhenTheReleaseVersionsAreUnusable) {
  // Pairs the content of versions.json with a piece of the expected reason. Where the fault lies
  // in one member, the other five are valid, so the reason must come from that member. The last
  // case has all six keys plus "ba", which differs from "Ba" only in case and must not be accepted
  // as the same key.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not valid JSON"},
      {"{\"U\":\"1\"", "not valid JSON"},
      {"[]", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"({"U":"1","A":"1","Ba":"1","Ba4":"1","BaH":"1"})", "missing key \"BaL\""},
      {R"({"U":"1","A":"1","Ba":"1","Ba4":2,"BaH":"1","BaL":"1"})", "\"Ba4\" is not a string"},
      {R"({"U":"1","A":"1","Ba":"1","Ba4":"1","BaH":null,"BaL":"1"})", "\"BaH\" is not a string"},
      {R"({"U":"","A":"1","Ba":"1","Ba4":"1","BaH":"1","BaL":"1"})", "\"U\" is empty"},
      {R"({"U":"1","A":"1\n","Ba":"1","Ba4":"1","BaH":"1","BaL":"1"})",
       "\"A\" ends in a line break"},
      {R"({"U":"1","A":"1","Ba":"1","Ba4":"1","BaH":"1","BaL":"1","ba":"2"})",
       "unknown key \"ba\""},
  };
  Release release;
  CapturedLog log;
  Running server(release.dir);
  for (const auto& [content, reason] : cases) {
    SCOPED_TRACE(content);
    writeFile(release.dir + "/versions.json", content);
    // Each content is checked twice: through the loader, for the reason itself, and through the
    // running server, for the status and the log line that carries that reason.
    auto loaded = readReleaseVersions(release.dir);
    const ReleaseProblem* problem = problemOf(loaded);
    // A null pointer here means the file was accepted. It must stop the test, since the next line
    // dereferences it.
    ASSERT_NE(problem, nullptr);
    EXPECT_NE(problem->text().find(reason), std::string::npos) << problem->text();
    Reply r = sendRaw(server.port, request("POST", "/versions", kRequestBody));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(log.text().find("cannot answer /versions: versions.json: " + reason),
              std::string::npos);
  }
  // Missing, and a symbolic link to a good file outside the release.
  writeFile(release.tmp / "good.json", kVersionsJson);
  // Removes the bad file left by the last case, both to try the missing file and to free the name
  // for the link.
  unlink((release.dir + "/versions.json").c_str());
  EXPECT_EQ(sendRaw(server.port, request("POST", "/versions", kRequestBody)).status, 500);
  // The link's target is a valid versions file, so this 500 can come from nothing but the refusal
  // to follow links.
  symlink((release.tmp / "good.json").c_str(), (release.dir + "/versions.json").c_str());
  EXPECT_EQ(sendRaw(server.port, request("POST", "/versions", kRequestBody)).status, 500);
  EXPECT_NE(log.text().find("versions.json: a symbolic link, not served"), std::string::npos);
}

TEST(DistServer, ReadsTheVersionsOnEveryRequestSoARenamePublishesARelease) {
  Release release;
  CapturedLog log;
  Running server(release.dir);
  EXPECT_EQ(sendRaw(server.port, request("POST", "/versions", kRequestBody)).body, kVersionsAnswer);
  // Already in the compact form and field order of the answer, so the reply can be compared with
  // this text directly.
  std::string next = R"({"U":"1.0.0","A":"2.2","Ba":"3","Ba4":"4","BaH":"5","BaL":"6"})";
  // The new file is written in full under another name and then renamed over the old one. A rename
  // within one folder replaces the name in a single step, so a request sees the old file or the
  // new one, never a half-written one.
  writeFile(release.dir + "/application.exe.new", "new game");
  rename((release.dir + "/application.exe.new").c_str(),
         (release.dir + "/application.exe").c_str());
  // The versions go last: a client that is told of the new version must already find the new
  // component under its name.
  writeFile(release.dir + "/versions.json.new", next);
  rename((release.dir + "/versions.json.new").c_str(), (release.dir + "/versions.json").c_str());
  EXPECT_EQ(sendRaw(server.port, request("POST", "/versions", kRequestBody)).body, next);
  EXPECT_EQ(sendRaw(server.port, request("GET", componentTarget("application"))).body, "new game");
}

TEST(DistServer, WritesOneAccessLogLinePerRequest) {
  Release release;
  CapturedLog log;
  {
    // The inner block ends the server before the log is read. Its destructor joins the serving
    // thread, so the lines of all four requests are there.
    Running server(release.dir);
    sendRaw(server.port, request("GET", componentTarget("binasset_4k")));
    sendRaw(server.port, request("POST", "/versions", kRequestBody));
    // In a C++ literal a \x escape takes in every hexadecimal digit that follows; the y ends it
    // here and in the next request. The raw byte is logged as %FF, while the %20 the client sent
    // stays as it came.
    sendRaw(server.port, request("GET", "/x\xffy%20z"));
    sendRaw(server.port, request("GET", "/x\x01y"));
  }
  std::string text = log.text();
  std::string big = std::to_string(release.files["binasset_4k"].size());
  EXPECT_NE(text.find(" 127.0.0.1 GET " + componentTarget("binasset_4k") + " 200 " + big + " "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" 127.0.0.1 POST /versions 200 " + std::to_string(kVersionsAnswer.size())),
            std::string::npos)
      << text;
  // Bytes that could forge or split a line are escaped, also in a request refused as malformed.
  EXPECT_NE(text.find(" 127.0.0.1 GET /x%FFy%20z 404 10 "), std::string::npos) << text;
  EXPECT_NE(text.find(" 127.0.0.1 GET /x%01y 400 "), std::string::npos) << text;
  // Each line: date, time, address, method, target, status, bytes, duration.
  size_t lines = 0;
  size_t pos = 0;
  // Searching for the address skips the date and time in front of it. What is left of the line has
  // six fields, address, method, target, status, bytes and duration, hence five spaces. A space
  // let through from a target would raise that count.
  while ((pos = text.find("127.0.0.1 ", pos)) != std::string::npos) {
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 5) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "ms") << line;
    ++lines;
    pos = end;
  }
  // One line for each of the four requests above, the refused one included.
  EXPECT_EQ(lines, 4u);
}

// A request refused for a bad header field is logged with its own request line, escaped, not
// with the field (which a client could make look like any request).
TEST(DistServer, LogsTheRequestLineThatCameForABadHeaderField) {
  Release release;
  CapturedLog log;
  {
    Running server(release.dir);
    // The first case has a header line without a colon that reads like a request for the updater;
    // logging it would show a request that was never made. The second sends both %ff as text and a
    // raw 0xff byte: the text keeps its small letters and the byte becomes %FF, so the log tells
    // them apart.
    const std::pair<std::string, std::string> cases[] = {
        {"POST /versions HTTP/1.1\r\nHost: localhost\r\nGET " + componentTarget("updater") +
             "\r\n\r\n",
         " POST /versions 400 "},
        {"GET /x%ffy\xff HTTP/1.1\r\nHost: localhost\r\nX-Bad\x01: 1\r\n\r\n",
         " GET /x%ffy%FF 400 "},
    };
    for (const auto& [raw, line] : cases) {
      EXPECT_EQ(sendRaw(server.port, raw).status, 400) << line;
    }
  }
  std::string text = log.text();
  EXPECT_NE(text.find(" POST /versions 400 "), std::string::npos) << text;
  EXPECT_NE(text.find(" GET /x%ffy%FF 400 "), std::string::npos) << text;
  // Nothing of the bad field may appear anywhere in the log, neither the made-up target nor,
  // below, the field's name.
  EXPECT_EQ(text.find("/distribution-windows"), std::string::npos) << text;
  EXPECT_EQ(text.find("X-Bad"), std::string::npos) << text;
}

TEST(DistServer, StopCutsOffADownloadInProgress) {
  Release release;
  CapturedLog log;
  // At 64 KiB/s the 3 MiB file would take most of a minute.
  auto server = std::make_unique<Running>(release.dir, 64 * 1024);
  // Written by the client thread and read by the test after client.join(), so it needs no lock.
  Reply r;
  std::thread client(
      [&] { r = sendRaw(server->port, request("GET", componentTarget("binasset_4k"))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the transfer begin
  auto start = std::chrono::steady_clock::now();
  // Returns once serve() has returned, which must not wait for the download: at this rate 3145745
  // bytes need about 48 seconds, far above the 10 allowed below.
  EXPECT_TRUE(server->stop());
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // no hang
  // The status had been sent before the cut, so the client sees a 200 with fewer bytes than
  // promised. The log therefore marks the transfer as incomplete after its duration.
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 0u);
  EXPECT_LT(r.body.size(), release.files["binasset_4k"].size());
  EXPECT_NE(log.text().find(componentTarget("binasset_4k") + " 200 "), std::string::npos);
  EXPECT_NE(log.text().find("ms incomplete"), std::string::npos) << log.text();
}

TEST(DistServer, StopBeforeServingMakesServeReturn) {
  Release release;
  CapturedLog log;
  // Uses DistServer directly, since Running would start serving at once. Here stop() comes first,
  // on the same thread, so a stop request that is forgotten before serve() begins would leave this
  // test waiting forever.
  DistServer server(Running::options(release.dir, 0));
  ASSERT_TRUE(server.bind().ok());
  server.stop();
  EXPECT_TRUE(server.serve());
}

TEST(DistServer, ReadsItsOptions) {
  // Mixes the two accepted forms, --name value and --name=value. The first element stands for the
  // program's name and is not read as an option.
  auto ok = parseOptions({"quillmere-dist", "--cert", "c.pem", "--key=k.pem", "--release", "r",
                          "--port", "8443", "--listen", "::", "--rate", "2M", "--threads", "4"});
  ASSERT_TRUE(ok.ok()) << *ok.error;
  EXPECT_EQ(ok.value.cert, "c.pem");
  EXPECT_EQ(ok.value.key, "k.pem");
  EXPECT_EQ(ok.value.release, "r");
  EXPECT_EQ(ok.value.port, 8443);
  EXPECT_EQ(ok.value.listen, "::");
  // The suffix M counts in units of 1024 * 1024, so 2M is 2097152 bytes per second.
  EXPECT_EQ(ok.value.rate, 2u * 1024 * 1024);
  EXPECT_EQ(ok.value.threads, 4);
  auto bounds = parseOptions({"d", "--cert", "c", "--key", "k", "--release", "r",
                              "--max-connections", "100", "--max-per-client=4"});
  ASSERT_TRUE(bounds.ok()) << *bounds.error;
  EXPECT_EQ(bounds.value.maxConnections, 100);
  EXPECT_EQ(bounds.value.maxPerClient, 4);
  auto defaults = parseOptions({"d", "--cert", "c", "--key", "k", "--release", "r"});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value.listen, "127.0.0.1");
  EXPECT_EQ(defaults.value.port, 443);
  EXPECT_EQ(defaults.value.rate, 0u);
  EXPECT_EQ(defaults.value.maxConnections, 1024);
  EXPECT_EQ(defaults.value.maxPerClient, 16);
  // The first three each lack one required option. The others have all three names but one flaw
  // each: a port above 65535 or below 0, a rate or count that is not a number, a count of zero, an
  // unknown option, or a last option without its value.
  const std::vector<std::string> bad[] = {
      {"d", "--key", "k", "--release", "r"},
      {"d", "--cert", "c", "--release", "r"},
      {"d", "--cert", "c", "--key", "k"},
      {"d", "--cert", "c", "--key", "k", "--release", "r", "--port", "70000"},
      {"d", "--cert", "c", "--key", "k", "--release", "r", "--port", "-1"},
      {"d", "--cert", "c", "--key", "k", "--release", "r", "--rate", "fast"},
      {"d", "--cert", "c", "--key", "k", "--release", "r", "--threads", "0"},
      {"d", "--cert", "c", "--key", "k", "--release", "r", "--max-connections", "0"},
      {"d", "--cert", "c", "--key", "k", "--release", "r", "--max-per-client", "x"},
      {"d", "--cert", "c", "--key", "k", "--release", "r", "--bogus", "1"},
      {"d", "--cert", "c", "--key", "k", "--release"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parseOptions(args).ok()) << args.back();
}

TEST(DistServer, RefusesToStartWithoutAUsableCertificateOrRelease) {
  Release release;
  CapturedLog log;
  struct Case {
    std::string cert, key, dir, reason;
  };
  // In the second case both files are readable but do not belong together, which shows up when the
  // key is checked against the certificate. The last case names an existing file where a folder is
  // needed.
  const Case cases[] = {
      {kPki + "/missing.pem", kPki + "/server.key", release.dir, "certificate"},
      {kPki + "/server.pem", kPki + "/other-server.key", release.dir, "key values mismatch"},
      {kPki + "/server.pem", kPki + "/server.key", release.tmp / "nope", "release folder"},
      {kPki + "/server.pem", kPki + "/server.key", release.dir + "/notes.txt", "not a folder"},
  };
  for (const Case& c : cases) {
    Options o = Running::options(c.dir, 0);
    o.cert = c.cert;
    o.key = c.key;
    DistServer server(o);
    // These faults must be reported by bind(), before anything is served, with a message that says
    // which setting is wrong.
    auto bound = server.bind();
    ASSERT_FALSE(bound.ok()) << c.reason;
    EXPECT_NE(bound.error->find(c.reason), std::string::npos) << *bound.error;
  }
}

// The updater's own HTTPS client, version request and download against the server.
TEST(DistServerWithUpdaterClient, GivesTheUpdaterItsVersionsAndEveryComponent) {
  Release release;
  CapturedLog log;
  Running server(release.dir);
  quill::HttpsClient client(quill::HttpsOptions{kPki + "/ca.pem"});
  std::string origin = "https://localhost:" + std::to_string(server.port);

  auto versions = quill::getLatestVersionFrom(client, origin);
  ASSERT_TRUE(versions.ok()) << *versions.error;
  EXPECT_EQ(versions.value.Updater, "1.0.0");
  EXPECT_EQ(versions.value.Application, "2.1");
  // The two escaped bytes are the UTF-8 form of an accented letter: text outside ASCII must come
  // through the server's JSON and the updater's parser unchanged.
  EXPECT_EQ(versions.value.Binaudio, "3 \xc3\xa9");
  EXPECT_EQ(versions.value.Binasset_4k, "4.0-beta");
  EXPECT_EQ(versions.value.Binasset_high, "5");
  EXPECT_EQ(versions.value.Binasset_low, "0.9");

  // The download offers its record to the loop after every piece; stand in for the loop.
  std::thread loop([] {
    while (quill::progressChan.receive() != nullptr) {
    }
  });
  for (const char* name : testsupport::kComponents) {
    SCOPED_TRACE(name);
    auto record = std::make_shared<quill::VerifUpdate>();
    std::string body;
    auto got = quill::downLoadExec(client, origin + componentTarget(name), record,
                                   [&](const char* data, size_t size) {
                                     body.append(data, size);
                                     return true;
                                   });
    ASSERT_TRUE(got.ok()) << *got.error;
    // The count returned, the bytes handed to the callback and the two counters in the record are
    // checked separately, since each could go wrong alone. The counters are doubles, which hold
    // whole numbers of this size exactly, so comparing them for equality is sound.
    EXPECT_EQ(got.value, release.files[name].size());
    EXPECT_TRUE(body == release.files[name]);
    EXPECT_EQ(record->total_size.load(), static_cast<double>(release.files[name].size()));
    EXPECT_EQ(record->received_size.load(), static_cast<double>(release.files[name].size()));
  }
  auto record = std::make_shared<quill::VerifUpdate>();
  // A name beside a real component that the server does not serve. The updater must report the
  // status and not take the 404's body for a program.
  auto missing = quill::downLoadExec(client, origin + componentTarget("binaudio") + ".old", record,
                                     [](const char*, size_t) { return true; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error, "server returned: 404 Not Found");
  // The null pointer has to be sent before the join, because it is what ends the receiving thread.
  quill::progressChan.send(nullptr);
  loop.join();
}

// The built program: serves until SIGTERM or SIGINT, then ends cleanly with status 0.
TEST(DistServerProgram, StopsCleanlyOnItsStopSignals) {
  Release release;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A fresh process for each signal, with port 0 again, so the port has to be read from what the
    // program prints.
    testsupport::Child child({QUILLMERE_DIST_EXE, "--port", "0", "--cert", kPki + "/server.pem",
                              "--key", kPki + "/server.key", "--release", release.dir});
    int port = 0;
    // Polls until the start message appears, since the child needs time to load its certificate
    // and bind.
    ASSERT_TRUE(testsupport::eventually([&] {
      std::string err = child.err();
      auto at = err.find("on https://127.0.0.1:");
      if (at == std::string::npos) return false;
      port = std::stoi(err.substr(at + 21));
      return true;
    })) << child.err();
    // Shows that the program is really serving before it is signalled, and leaves the access log
    // line that is looked for after the exit.
    EXPECT_EQ(sendRaw(port, request("POST", "/versions", kRequestBody)).status, 200);
    child.signal(sig);
    auto exit = child.wait(std::chrono::seconds(30));
    // A process killed by the signal itself would not count as exited, so this and the zero status
    // together show that the program handled the signal and ended on its own.
    EXPECT_TRUE(exit.exited) << exit.err;
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_NE(exit.err.find(" 127.0.0.1 POST /versions 200 "), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("quillmere-dist: stopped"), std::string::npos) << exit.err;
  }
  // A command line without the required options ends at once with status 2 and names the missing
  // option, instead of starting to serve.
  auto usage = testsupport::run({QUILLMERE_DIST_EXE, "--port", "1"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--cert is required"), std::string::npos);
}

}  // namespace
