// quillmere-dist publish and the nginx site it writes, served by Debian's nginx started by the
// test: what a publication writes and refuses, the seven resources and the 404 for everything else,
// the limits, and a release published while downloads are under way. (nginx under attack:
// tests/e2e/attack_test.cpp.)

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/state.h"
#include "child.h"
#include "dist_release.h"
#include "formats/chunk_index.h"
#include "log_capture.h"
#include "net/https_client.h"
#include "nginx.h"
#include "ports.h"
#include "progress_recorder.h"
#include "release.h"
#include "test_server.h"
#include "tls_connection.h"
#include "update/download.h"
#include "update/partial.h"
#include "update/update_jobs.h"
#include "update/version_client.h"

namespace {

using namespace quilldist;
using namespace std::chrono_literals;
using testsupport::componentTarget;
using testsupport::kVersionsRequestBody;
using testsupport::Nginx;
using testsupport::rawRequest;
using testsupport::readFile;
using testsupport::ReleaseFolder;
using testsupport::sendRaw;
using testsupport::TlsConnection;
using testsupport::writeFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the built program's publish command.
testsupport::ChildExit runPublish(const std::string& release, const std::string& site, int port,
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{QUILLMERE_DIST_EXE,
                                "publish",
                                "--release",
                                release,
                                "--out",
                                site,
                                "--cert",
                                testsupport::testPkiFile("server.pem"),
                                "--key",
                                testsupport::testPkiFile("server.key"),
                                "--listen",
                                "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return testsupport::run(argv, {}, 60s);
}

// Files under a folder, relative, sorted.
std::vector<std::string> listFiles(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) found.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> releasesOf(const fs::path& site) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(site / "releases")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a libcurl transfer got: the answer's status, the HTTP version it spoke (CURL_HTTP_VERSION_*)
// and its body.
struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string body;
};

size_t appendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// An easy handle for url with the test CA, asking for `version` (CURL_HTTP_VERSION_*), its body
// appended to *body; `range` ("FIRST-LAST") when not empty.
CURL* curlHandle(const std::string& url, long version, std::string* body,
                 const std::string& range = "") {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, testsupport::testPkiFile("ca.pem").c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);  // a guard against a hang
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  return h;
}

CurlReply curlGet(const std::string& url, long version) {
  CurlReply r;
  CURL* h = curlHandle(url, version, &r.body);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.version);
  curl_easy_cleanup(h);
  return r;
}

// The protocol of each line of an access log written with the protocol ("HTTP/2.0" ...).
std::vector<std::string> protocolsOf(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto at = line.rfind(" HTTP/");
    found.push_back(at == std::string::npos ? ""
                                            : line.substr(at + 1, line.find(' ', at + 1) - at - 1));
  }
  return found;
}

// A release published into a site that nginx serves, on a port reserved for this test.
class ServedSite {
 public:
  explicit ServedSite(size_t bigSize = 3 * 1024 * 1024 + 17)
      : release(bigSize), port(reserved.number()) {
    release.openToOthers();
    chmod(scratch.path().c_str(), 0755);
    site = (scratch / "site").string();
    published = runPublish(release.dir, site, port);
  }
  // Sites took a fixed port offset once; a call that still gives one is an error, not a size.
  explicit ServedSite(int) = delete;
  // Starts nginx on what was published last.
  bool start(const std::string& httpDirectives = "") {
    if (published.status != 0) return false;
    nginx = std::make_unique<Nginx>(scratch / "nginx", site + "/quillmere.conf", port, 2,
                                    httpDirectives);
    return nginx->ready();
  }
  std::string why() const {
    return published.err + published.out + (nginx ? nginx->errorLog() : std::string());
  }

  testsupport::ReservedPort reserved;
  ReleaseFolder release;
  testsupport::ScratchDir scratch;
  int port;
  std::string site;
  testsupport::ChildExit published;
  std::unique_ptr<Nginx> nginx;
};

TEST(NginxSite, PublishWritesANewReleaseFolderAndTheSiteConfiguration) {
  ReleaseFolder release;
  testsupport::ScratchDir scratch;
  std::string site = scratch / "site";
  writeFile(release.dir + "/binaudio.exe.sig", "c2ln\n");
  writeFile(release.dir + "/updater.exe.sig", "dXBk\n");
  // An index in the release is not taken on trust: publish writes its own.
  writeFile(release.dir + "/binaudio.exe.chunks", "not an index");
  auto out = runPublish(release.dir, site, 8443);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("nginx -t && nginx -s reload"), std::string::npos) << out.out;

  auto releases = releasesOf(site);
  ASSERT_EQ(releases.size(), 1u);
  fs::path dir = fs::path(site) / "releases" / releases[0];
  const std::string q = "distribution-windows/quillmere/";
  EXPECT_EQ(
      listFiles(dir),
      (std::vector<std::string>{
          q + "application.exe", q + "application.exe.chunks", q + "binasset_4k.exe",
          q + "binasset_4k.exe.chunks", q + "binasset_high.exe", q + "binasset_high.exe.chunks",
          q + "binasset_low.exe", q + "binasset_low.exe.chunks", q + "binaudio.exe",
          q + "binaudio.exe.chunks", q + "binaudio.exe.sig", q + "updater.exe",
          q + "updater.exe.chunks", q + "updater.exe.sig", "versions.json"}));
  for (const char* name : testsupport::kComponents) {
    fs::path file = dir / "distribution-windows/quillmere" / (std::string(name) + ".exe");
    EXPECT_TRUE(readFile(file) == release.files[name]) << name;
    // Readable by nginx's workers, which run as another user.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644)) << name;
    // Its chunk index, of the very file published.
    fs::path index = file.string() + ".chunks";
    EXPECT_EQ(fs::status(index).permissions(), fs::perms(0644)) << name;
    auto decoded = quill::decodeChunkIndex(readFile(index));
    ASSERT_TRUE(decoded.ok()) << name << ": " << *decoded.error;
    EXPECT_EQ(decoded.value.length, release.files[name].size()) << name;
    quill::Sha256 sha;
    sha.update(release.files[name].data(), release.files[name].size());
    EXPECT_EQ(decoded.value.sha256, sha.finish().value) << name;
  }
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "distribution-windows/quillmere").permissions(), fs::perms(0755));
  EXPECT_EQ(readFile(dir / "distribution-windows/quillmere/binaudio.exe.sig"), "c2ln\n");
  // The record nginx answers, byte for byte quillmere-dist's answer.
  EXPECT_EQ(readFile(dir / "versions.json"), testsupport::publishedAnswer(release.files));

  // A second publication at once: a new folder whose files are dated after the first's, so that
  // no validator (ETag, Last-Modified) of one release matches the other's.
  ASSERT_EQ(runPublish(release.dir, site, 8443).status, 0);
  auto two = releasesOf(site);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], releases[0]);
  auto mtime = [&](const std::string& id) {
    struct stat st {};
    stat((fs::path(site) / "releases" / id / "distribution-windows/quillmere/updater.exe").c_str(),
         &st);
    return st.st_mtime;
  };
  EXPECT_GT(mtime(two[1]), mtime(two[0]));
  dir = fs::path(site) / "releases" / two[1];

  std::string conf = readFile(fs::path(site) / "quillmere.conf");
  for (const std::string& line :
       {std::string("listen 127.0.0.1:8443 ssl http2;"), "root \"" + dir.string() + "\";",
        "ssl_certificate \"" + testsupport::testPkiFile("server.pem") + "\";",
        std::string("client_header_timeout 10s;"), std::string("client_max_body_size 4k;"),
        std::string("large_client_header_buffers 4 8k;"),
        std::string("limit_conn quillmere_per_client 16;"),
        std::string("http2_max_concurrent_streams 16;"),
        std::string("add_header Cache-Control no-cache;"),
        std::string("default_type application/json;"),
        "alias \"" + dir.string() + "/versions.json\";",
        std::string("error_page 405 =200 /versions;"),
        std::string("disable_symlinks on from=$document_root;")}) {
    EXPECT_NE(conf.find(line), std::string::npos) << line << "\n" << conf;
  }
}

// A signed release's answer gives its release number, as quillmere-dist's does.
TEST(NginxSite, PublishAnnouncesTheReleaseNumber) {
  ReleaseFolder release;
  testsupport::ScratchDir scratch;
  std::string site = scratch / "site";
  for (const char* name : testsupport::kComponents) {
    writeFile(release.dir + "/" + name + ".exe.sig", "42 c2ln\n");
  }
  auto out = runPublish(release.dir, site, 8443);
  ASSERT_EQ(out.status, 0) << out.err;
  auto releases = releasesOf(site);
  ASSERT_EQ(releases.size(), 1u);
  const std::string answer = readFile(fs::path(site) / "releases" / releases[0] / "versions.json");
  EXPECT_EQ(answer, testsupport::withContentMember(
                        testsupport::kPublishedVersionsAnswer.substr(
                            0, testsupport::kPublishedVersionsAnswer.size() - 1) +
                            ",\"release\":42}",
                        release.files));
  EXPECT_EQ(quill::parseVersions(answer).value.release, 42u);
}

TEST(NginxSite, PublishRefusesAReleaseItCannotServeAndLeavesTheSiteAsItWas) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const fs::path& beside)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"a missing component",
       [](const std::string& d, const fs::path&) { unlink((d + "/binaudio.exe").c_str()); },
       "binaudio.exe: No such file"},
      {"a component that is a symbolic link",
       [](const std::string& d, const fs::path& b) {
         unlink((d + "/binaudio.exe").c_str());
         symlink((b / "secret.txt").c_str(), (d + "/binaudio.exe").c_str());
       },
       "binaudio.exe: a symbolic link"},
      {"a component that is a FIFO",
       [](const std::string& d, const fs::path&) {
         unlink((d + "/binaudio.exe").c_str());
         mkfifo((d + "/binaudio.exe").c_str(), 0644);
       },
       "binaudio.exe: not a regular file"},
      {"a signature that is a symbolic link",
       [](const std::string& d, const fs::path& b) {
         symlink((b / "secret.txt").c_str(), (d + "/updater.exe.sig").c_str());
       },
       "updater.exe.sig: a symbolic link"},
      {"versions.json without a key",
       [](const std::string& d, const fs::path&) {
         writeFile(d + "/versions.json", R"({"U":"1","A":"1","Ba":"1","Ba4":"1","BaH":"1"})");
       },
       "missing key \"BaL\""},
      {"versions.json that is a FIFO",
       [](const std::string& d, const fs::path&) {
         unlink((d + "/versions.json").c_str());
         mkfifo((d + "/versions.json").c_str(), 0644);
       },
       "versions.json: not a regular file"},
      {"signatures of two release numbers",
       [](const std::string& d, const fs::path&) {
         for (const char* name : testsupport::kComponents) {
           writeFile(d + "/" + name + ".exe.sig",
                     std::string(name) == "binaudio" ? "41 c2ln\n" : "42 c2ln\n");
         }
       },
       "the signatures carry different release numbers (updater 42, application 42, binaudio 41, "
       "binasset_4k 42, binasset_high 42, binasset_low 42)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseFolder release;
    testsupport::ScratchDir scratch;
    std::string site = scratch / "site";
    ASSERT_EQ(runPublish(release.dir, site, 8443).status, 0);
    std::string conf = readFile(fs::path(site) / "quillmere.conf");
    auto before = releasesOf(site);
    c.spoil(release.dir, release.tmp.path());
    auto out = runPublish(release.dir, site, 8443);
    EXPECT_EQ(out.status, 1);
    EXPECT_FALSE(out.timedOut);
    EXPECT_NE(out.err.find(c.reason), std::string::npos) << out.err;
    EXPECT_EQ(releasesOf(site), before);
    EXPECT_EQ(readFile(fs::path(site) / "quillmere.conf"), conf);
  }
  // Options that would change the meaning of the configuration are refused.
  ReleaseFolder release;
  testsupport::ScratchDir scratch;
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--listen", "443; include /etc/passwd"},
        std::vector<std::string>{"--listen", "99999"},
        std::vector<std::string>{"--listen", "1.2.3.4.5:443"},
        std::vector<std::string>{"--listen", "[::1:443"},
        std::vector<std::string>{"--server-name", "a;b"},
        std::vector<std::string>{"--keep", "1"}}) {
    auto out = testsupport::run({QUILLMERE_DIST_EXE, "publish", "--release", release.dir, "--out",
                                 scratch / "site", "--cert", testsupport::testPkiFile("server.pem"),
                                 "--key", testsupport::testPkiFile("server.key"), bad[0], bad[1]});
    EXPECT_EQ(out.status, 2) << bad[0];
  }
  // A site for an origin behind a cache has no TLS, and takes no certificate that its maker would
  // then believe in use (the cache tests serve one: tests/e2e/cdn_test.cpp).
  auto plainWithCert = testsupport::run({QUILLMERE_DIST_EXE, "publish", "--release", release.dir,
                                         "--out", scratch / "plain", "--plain-http", "--cert",
                                         testsupport::testPkiFile("server.pem")});
  EXPECT_EQ(plainWithCert.status, 2);
  EXPECT_NE(plainWithCert.err.find("--plain-http takes no --cert or --key"), std::string::npos);
  auto plain = testsupport::run({QUILLMERE_DIST_EXE, "publish", "--release", release.dir, "--out",
                                 scratch / "plain", "--plain-http", "--listen", "127.0.0.1:8080"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string plainConf = readFile(scratch / "plain" / "quillmere.conf");
  EXPECT_NE(plainConf.find("listen 127.0.0.1:8080;\n"), std::string::npos) << plainConf;
  EXPECT_EQ(plainConf.find("ssl"), std::string::npos) << plainConf;
  // A plain listener with http2 would speak HTTP/2 only, which no cache's backend connection does.
  EXPECT_EQ(plainConf.find("http2"), std::string::npos) << plainConf;

  auto dollar =
      testsupport::run({QUILLMERE_DIST_EXE, "publish", "--release", release.dir, "--out",
                        scratch / "$site", "--cert", testsupport::testPkiFile("server.pem"),
                        "--key", testsupport::testPkiFile("server.key")});
  EXPECT_EQ(dollar.status, 1);
  EXPECT_NE(dollar.err.find("nginx's configuration cannot take"), std::string::npos);

  // A certificate or key that nginx could not load is refused before anything is written.
  std::string site = scratch / "checked";
  ASSERT_EQ(runPublish(release.dir, site, 8443).status, 0);
  std::string conf = readFile(fs::path(site) / "quillmere.conf");
  auto before = releasesOf(site);
  struct Pem {
    std::string cert, key, reason;
  };
  const Pem pems[] = {
      {release.dir + "/versions.json", testsupport::testPkiFile("server.key"),
       "certificate " + release.dir + "/versions.json: "},
      {testsupport::testPkiFile("server.pem"), testsupport::testPkiFile("other-server.key"),
       "key values mismatch"},
  };
  for (const Pem& p : pems) {
    auto out = testsupport::run({QUILLMERE_DIST_EXE, "publish", "--release", release.dir, "--out",
                                 site, "--cert", p.cert, "--key", p.key});
    EXPECT_EQ(out.status, 1) << p.reason;
    EXPECT_NE(out.err.find(p.reason), std::string::npos) << out.err;
    EXPECT_EQ(releasesOf(site), before);
    EXPECT_EQ(readFile(fs::path(site) / "quillmere.conf"), conf);
  }
}

// What publish cannot set up is said, and nothing is published: a site folder named relative to a
// working folder that is gone (no absolute path for nginx), and a site folder whose mode cannot be
// set (immutable: nginx's workers might not read it).
TEST(NginxSite, PublishSaysWhatItCouldNotSetUp) {
  ReleaseFolder release;
  testsupport::ScratchDir scratch;
  auto gone = testsupport::run(
      {"/bin/sh", "-c",
       "cd \"$1\" && mkdir gone && cd gone && rmdir \"$1/gone\" && shift && exec \"$@\"", "sh",
       scratch.path().string(), QUILLMERE_DIST_EXE, "publish", "--release", release.dir, "--out",
       "site", "--cert", testsupport::testPkiFile("server.pem"), "--key",
       testsupport::testPkiFile("server.key")});
  EXPECT_EQ(gone.status, 1) << gone.err;
  EXPECT_NE(gone.err.find("site folder site: cannot be made absolute: No such file or directory"),
            std::string::npos)
      << gone.err;

  const std::string site = scratch / "site";
  ASSERT_EQ(runPublish(release.dir, site, 8443).status, 0);
  const auto before = releasesOf(site);
  if (testsupport::run({"/usr/bin/chattr", "+i", site}).status != 0) {
    GTEST_SKIP() << "chattr +i is refused here";
  }
  auto fixed = runPublish(release.dir, site, 8443);
  testsupport::run({"/usr/bin/chattr", "-i", site});
  EXPECT_EQ(fixed.status, 1);
  EXPECT_NE(fixed.err.find(site + ": chmod: Operation not permitted"), std::string::npos)
      << fixed.err;
  EXPECT_EQ(releasesOf(site), before);
}

TEST(NginxSite, ServesTheSevenResourcesAndNothingElse) {
  ServedSite s;
  // Version texts with what nginx's configuration language and JSON give meaning to.
  writeFile(
      s.release.dir + "/versions.json",
      R"({"U":"1.0.0","A":"2 $app ${x} $","Ba":"it's \"q\" \\ é","Ba4":"{;}","BaH":"\t%s","BaL":"0.9"})");
  writeFile(s.release.dir + "/updater.exe.sig", "dXBkYXRlcg==\n");
  // Published again with those.
  s.published = runPublish(s.release.dir, s.site, s.port);
  ASSERT_TRUE(s.start()) << s.why();

  auto r = sendRaw(s.port, rawRequest("POST", "/versions", kVersionsRequestBody));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  auto expected = readReleaseVersions(s.release.dir);
  ASSERT_EQ(problemOf(expected), nullptr);
  // quillmere-dist's answer for the release with its indexes, byte for byte.
  EXPECT_EQ(r.body,
            testsupport::withContentMember(
                versionsAnswer(std::get<ReleaseVersions>(expected), true), s.release.files));
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false)["A"], "2 $app ${x} $");

  for (const char* name : testsupport::kComponents) {
    SCOPED_TRACE(name);
    auto g = sendRaw(s.port, rawRequest("GET", componentTarget(name)));
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header("Content-Length"), std::to_string(s.release.files[name].size()));
    EXPECT_EQ(g.header("Cache-Control"), "no-cache");
    EXPECT_EQ(g.header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(g.body == s.release.files[name]);
    auto h = sendRaw(s.port, rawRequest("HEAD", componentTarget(name)));
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), std::to_string(s.release.files[name].size()));
    EXPECT_EQ(sendRaw(s.port, rawRequest("GET", componentTarget(name) + ".sig")).status,
              std::string(name) == "updater" ? 200 : 404);
  }
  EXPECT_EQ(sendRaw(s.port, rawRequest("GET", componentTarget("updater") + ".sig")).body,
            "dXBkYXRlcg==\n");

  // Files a traversal or a loose match could reach, as for quillmere-dist.
  fs::path current =
      fs::path(s.site) / "releases" / releasesOf(s.site).back() / "distribution-windows/quillmere";
  writeFile(current / "notes.txt", "not a component\n");
  writeFile(s.release.tmp / "secret.txt", "outside the release\n");
  symlink((s.release.tmp / "secret.txt").c_str(), (current / "linked.exe").c_str());
  unlink((current / "application.exe").c_str());
  symlink((s.release.tmp / "secret.txt").c_str(), (current / "application.exe").c_str());
  for (const auto& c : testsupport::notFoundCases()) {
    SCOPED_TRACE(c.method + " " + c.target);
    bool withBody = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    auto n = sendRaw(s.port, rawRequest(c.method, c.target, withBody ? kVersionsRequestBody : ""));
    EXPECT_EQ(n.status, c.malformed ? 400 : 404);
    EXPECT_EQ(n.body.find("outside the release"), std::string::npos);
    EXPECT_EQ(n.body.find("not a component"), std::string::npos);
  }

  // Limits.
  const std::string post = "POST /versions HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  const std::string len = std::to_string(kVersionsRequestBody.size());
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"two different lengths",
       post + "Content-Length: " + len + "\r\nContent-Length: 5\r\n\r\n" + kVersionsRequestBody,
       400},
      {"a length and a chunked body",
       post + "Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a body over the limit", post + "Content-Length: 4097\r\n\r\n" + std::string(4097, ' '),
       413},
      {"a head over the limit",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(9 * 1024, 'a') + "\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sendRaw(s.port, c.request).status, c.status);
  }
}

TEST(NginxSite, APublicationDuringDownloadsSwitchesAtOnceAndLetsThemFinish) {
  ServedSite s(size_t{8} * 1024 * 1024);
  ASSERT_TRUE(s.start()) << s.why();
  const std::string oldBig = s.release.files["binasset_4k"];

  // Downloads that read slowly, so that they are under way across the publication.
  struct Slow {
    std::unique_ptr<TlsConnection> conn;
    std::string body;
  };
  std::vector<Slow> slow(6);
  for (size_t i = 0; i < slow.size(); ++i) {
    slow[i].conn = std::make_unique<TlsConnection>(s.port, "127.0.9." + std::to_string(i + 1));
    ASSERT_TRUE(slow[i].conn->send(rawRequest("GET", componentTarget("binasset_4k"))));
    slow[i].body = slow[i].conn->readSome();
    ASSERT_FALSE(slow[i].body.empty());
  }

  // The next release: another big asset and another version record.
  ReleaseFolder next(5 * 1024 * 1024, 2);
  writeFile(next.dir + "/versions.json",
            R"({"U":"1.0.0","A":"2.2","Ba":"3","Ba4":"4.1","BaH":"5","BaL":"0.9"})");
  auto args = s.nginx->publishArguments();
  auto out = runPublish(next.dir, s.site, s.port, args);
  ASSERT_EQ(out.status, 0) << out.err << out.out;
  EXPECT_NE(out.out.find("nginx reloaded"), std::string::npos);

  // nginx -s reload returns before the new workers have taken over, and for a moment workers of
  // both generations may take a connection: new requests see the new release once several in a
  // row do.
  auto servesNext = [&] {
    return testsupport::eventually([&] {
      for (int i = 0; i < 5; ++i) {
        if (sendRaw(s.port, rawRequest("POST", "/versions", kVersionsRequestBody))
                .body.find("\"A\":\"2.2\"") == std::string::npos) {
          return false;
        }
      }
      return true;
    });
  };
  ASSERT_TRUE(servesNext());
  auto fresh = sendRaw(s.port, rawRequest("GET", componentTarget("binasset_4k")));
  EXPECT_TRUE(fresh.body == next.files["binasset_4k"]);
  auto versions = sendRaw(s.port, rawRequest("POST", "/versions", kVersionsRequestBody));
  EXPECT_EQ(versions.body,
            testsupport::withContentMember(
                R"({"U":"1.0.0","A":"2.2","Ba":"3","Ba4":"4.1","BaH":"5","BaL":"0.9","chunks":1})",
                next.files));

  // The downloads under way end with the whole old file.
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    std::string rest;
    auto head = slow[i].body;
    for (;;) {
      std::string piece = slow[i].conn->readSome();
      if (piece.empty()) break;
      head += piece;
    }
    auto at = head.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string body = head.substr(at + 4);
    EXPECT_EQ(body.size(), oldBig.size());
    EXPECT_TRUE(body == oldBig);
  }

  // Two more publications: the oldest release folder goes, three stay.
  ASSERT_EQ(runPublish(s.release.dir, s.site, s.port, args).status, 0);
  ASSERT_EQ(runPublish(next.dir, s.site, s.port, args).status, 0);
  EXPECT_EQ(releasesOf(s.site).size(), 3u);
  ASSERT_TRUE(servesNext());

  // A configuration that nginx refuses (here its own nginx.conf has gone wrong meanwhile) is not
  // switched to: the previous one is put back, no release is removed, and nginx goes on serving
  // the release it served.
  std::string conf = readFile(fs::path(s.site) / "quillmere.conf");
  auto before = releasesOf(s.site);
  fs::path nginxConf = s.nginx->prefix() / "nginx.conf";
  std::string goodNginxConf = readFile(nginxConf);
  writeFile(nginxConf, goodNginxConf + "no_such_directive on;\n");
  auto refused = runPublish(s.release.dir, s.site, s.port, args);
  writeFile(nginxConf, goodNginxConf);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("previous one is back in place"), std::string::npos) << refused.err;
  EXPECT_EQ(readFile(fs::path(s.site) / "quillmere.conf"), conf);
  EXPECT_EQ(releasesOf(s.site), before);
  EXPECT_TRUE(sendRaw(s.port, rawRequest("GET", componentTarget("binasset_4k"))).body ==
              next.files["binasset_4k"]);
}

// A configuration that nginx refuses and that cannot be put back (here something took its name
// meanwhile) is said so, never reported as back in place; the new release it names stays, so that
// the configuration names no folder that is gone.
TEST(NginxSite, APreviousConfigurationThatCannotBePutBackIsSaidSo) {
  ReleaseFolder release;
  testsupport::ScratchDir scratch;
  std::string site = scratch / "site";
  ASSERT_EQ(runPublish(release.dir, site, 8443).status, 0);
  const fs::path conf = fs::path(site) / "quillmere.conf";
  // nginx's check, with a folder put in the configuration's place while it runs.
  const fs::path nginx = scratch / "nginx";
  writeFile(nginx, "#!/bin/sh\ncase \"$*\" in *-t*) rm -f '" + conf.string() + "' && mkdir -p '" +
                       conf.string() + "/in-the-way'; exit 1;; esac\nexit 0\n");
  fs::permissions(nginx, fs::perms(0755));
  auto out = runPublish(release.dir, site, 8443, {"--nginx", nginx.string(), "--reload"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err.find("back in place"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("nginx -t refused the configuration, and putting the previous one back "
                         "failed ("),
            std::string::npos)
      << out.err;
  EXPECT_EQ(releasesOf(site).size(), 2u);
}

// Another server on the same address with `listen ... ssl http2` turns HTTP/2 on for a site
// published with --no-http2 too: the updater's own client (curl) then speaks HTTP/2, and every
// route still answers.
TEST(NginxSite, RoutesHttp2RequestsToo) {
  ServedSite s;
  s.published = runPublish(s.release.dir, s.site, s.port, {"--no-http2"});
  ASSERT_EQ(s.published.status, 0) << s.why();
  ASSERT_EQ(readFile(fs::path(s.site) / "quillmere.conf").find("http2;"), std::string::npos);
  std::string both = s.scratch / "with-http2.conf";
  writeFile(both, "include " + s.site + "/quillmere.conf;\n" +
                      "server {\n    listen 127.0.0.1:" + std::to_string(s.port) +
                      " ssl http2;\n    server_name other.invalid;\n    ssl_certificate " +
                      testsupport::testPkiFile("server.pem") + ";\n    ssl_certificate_key " +
                      testsupport::testPkiFile("server.key") + ";\n    return 404;\n}\n");
  s.nginx = std::make_unique<Nginx>(s.scratch / "nginx", both, s.port);
  ASSERT_TRUE(s.nginx->ready()) << s.why();

  quill::HttpsClient client(quill::HttpsOptions{testsupport::testPkiFile("ca.pem")});
  std::string origin = "https://localhost:" + std::to_string(s.port);
  auto versions = quill::getLatestVersionFrom(client, origin);
  ASSERT_TRUE(versions.ok()) << *versions.error;
  EXPECT_EQ(versions.value.Binasset_4k, "4.0-beta");
  // The download posts its record to the loop after every piece; stand in for the loop.
  std::thread loop([] {
    while (quill::progressChan.receive() != nullptr) {
    }
  });
  std::string body;
  auto got = quill::downLoadExec(client, origin + componentTarget("binasset_4k"),
                                 std::make_shared<quill::VerifUpdate>(),
                                 [&](const char* data, size_t size) {
                                   body.append(data, size);
                                   return true;
                                 });
  quill::progressChan.send(nullptr);
  loop.join();
  ASSERT_TRUE(got.ok()) << *got.error;
  EXPECT_TRUE(body == s.release.files["binasset_4k"]);
  EXPECT_EQ(s.nginx->accessLog(true),
            "POST /versions HTTP/2.0 200 " +
                std::to_string(testsupport::publishedAnswer(s.release.files).size()) + "\nGET " +
                componentTarget("binasset_4k") + " HTTP/2.0 200 " +
                std::to_string(s.release.files["binasset_4k"].size()) + "\n");
}

// The site's TLS listener offers HTTP/2 by ALPN unless it is published with --no-http2; a client
// that asks for nothing (no ALPN, as WinHTTP under Wine) gets HTTP/1.1 either way, and so does
// every client of a plain-HTTP site. The updater's own client speaks what ALPN gives.
TEST(NginxSite, OffersHttp2ByAlpnUnlessTurnedOff) {
  struct Case {
    std::vector<std::string> extra;
    long version;
    std::string logged;
  };
  const Case cases[] = {{{}, CURL_HTTP_VERSION_2_0, "HTTP/2.0"},
                        {{"--no-http2"}, CURL_HTTP_VERSION_1_1, "HTTP/1.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ServedSite s;
    s.published = runPublish(s.release.dir, s.site, s.port, c.extra);
    ASSERT_EQ(s.published.status, 0) << s.why();
    ASSERT_TRUE(s.start()) << s.why();
    const std::string origin = "https://localhost:" + std::to_string(s.port);

    CurlReply h2 = curlGet(origin + componentTarget("binasset_4k"), CURL_HTTP_VERSION_2TLS);
    ASSERT_EQ(h2.code, CURLE_OK) << curl_easy_strerror(h2.code);
    EXPECT_EQ(h2.status, 200);
    EXPECT_EQ(h2.version, c.version);
    EXPECT_TRUE(h2.body == s.release.files["binasset_4k"]);

    auto raw = sendRaw(s.port, rawRequest("GET", componentTarget("binaudio")));
    EXPECT_EQ(raw.status, 200);
    EXPECT_TRUE(raw.body == s.release.files["binaudio"]);

    quill::HttpsClient client(quill::HttpsOptions{testsupport::testPkiFile("ca.pem")});
    auto versions = quill::getLatestVersionFrom(client, origin);
    ASSERT_TRUE(versions.ok()) << *versions.error;
    EXPECT_EQ(versions.value.Binasset_4k, "4.0-beta");

    // nginx logs a request once it has sent the answer, which may be after the client has it.
    const std::vector<std::string> expected{c.logged, "HTTP/1.1", c.logged};
    EXPECT_TRUE(testsupport::eventually(
        [&] { return protocolsOf(s.nginx->accessLog(true)).size() >= expected.size(); }));
    EXPECT_EQ(protocolsOf(s.nginx->accessLog(true)), expected) << s.nginx->accessLog(true);
  }

  // A plain-HTTP site, as behind a cache: HTTP/1.1 to a client that offers an upgrade to HTTP/2.
  testsupport::ReservedPort plainPort;
  ReleaseFolder release;
  release.openToOthers();
  testsupport::ScratchDir scratch;
  chmod(scratch.path().c_str(), 0755);
  const std::string site = scratch / "plain";
  auto plain = testsupport::run(
      {QUILLMERE_DIST_EXE, "publish", "--release", release.dir, "--out", site, "--plain-http",
       "--no-http2", "--listen", "127.0.0.1:" + std::to_string(plainPort.number())},
      {}, 60s);
  ASSERT_EQ(plain.status, 0) << plain.err;
  Nginx nginx(scratch / "nginx", site + "/quillmere.conf", plainPort.number());
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  CurlReply h1 = curlGet(
      "http://localhost:" + std::to_string(plainPort.number()) + componentTarget("binasset_4k"),
      CURL_HTTP_VERSION_2_0);
  ASSERT_EQ(h1.code, CURLE_OK) << curl_easy_strerror(h1.code);
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
  EXPECT_TRUE(h1.body == release.files["binasset_4k"]);
}

// nginx counts every HTTP/2 request in progress against --max-per-client; the site tells an
// HTTP/2 client that number as its limit of streams, so that a client with more requests to make
// than that on one connection queues them rather than getting 503s.
TEST(NginxSite, AnHttp2ClientKeepsNoMoreRequestsInFlightThanTheSiteAllows) {
  ServedSite s;
  const int limit = 4;
  s.published =
      runPublish(s.release.dir, s.site, s.port, {"--max-per-client", std::to_string(limit)});
  ASSERT_EQ(s.published.status, 0) << s.why();
  // Slowed, so that the requests are all in progress at once.
  ASSERT_TRUE(s.start("limit_rate 256k;")) << s.why();
  const std::string url =
      "https://localhost:" + std::to_string(s.port) + componentTarget("binasset_4k");
  const std::string& big = s.release.files["binasset_4k"];

  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  const size_t requests = 3 * limit;
  const size_t part = 64 * 1024;
  std::vector<std::string> bodies(requests);
  std::vector<CURL*> handles;
  for (size_t i = 0; i < requests; ++i) {
    std::string range = std::to_string(i * part) + "-" + std::to_string((i + 1) * part - 1);
    CURL* h = curlHandle(url, CURL_HTTP_VERSION_2TLS, &bodies[i], range);
    // Every request waits for a stream on the one connection open at a time.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_multi_add_handle(multi, h);
    handles.push_back(h);
  }
  int running = 1;
  while (running > 0) {
    ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (size_t i = 0; i < requests; ++i) {
    SCOPED_TRACE(i);
    long status = 0, version = 0;
    curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handles[i], CURLINFO_HTTP_VERSION, &version);
    EXPECT_EQ(status, 206);
    EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
    EXPECT_TRUE(bodies[i] == big.substr(i * part, part));
    curl_multi_remove_handle(multi, handles[i]);
    curl_easy_cleanup(handles[i]);
  }
  curl_multi_cleanup(multi);
  EXPECT_EQ(s.nginx->errorLog().find("limiting connections"), std::string::npos)
      << s.nginx->errorLog();
}

// A site that gives one range a request (max_ranges 1: a request for several gets the whole file)
// over HTTP/2: after that answer every part is asked for alone, and more of them at once than the
// 8 connections of HTTP/1.1, as streams of one connection within the site's own limit (16 at once,
// which its limit_conn counts too): every part arrives and none is refused. Each answer is slowed
// (limit_rate) so that the ones under way at once overlap in nginx's log.
TEST(NginxSite, OverHttp2SingleRangesGoAsMoreStreamsWithinTheSitesLimit) {
  ServedSite s;
  ASSERT_EQ(s.published.status, 0) << s.why();
  const std::filesystem::path times = s.scratch / "times.log";
  ASSERT_TRUE(
      s.start("max_ranges 1;\n  limit_rate 2k;\n  log_format times '$msec $request_time';"
              "\n  access_log " +
              times.string() + " times;"))
      << s.why();
  const std::string target = componentTarget("binasset_4k");
  const std::string& file = s.release.files["binasset_4k"];
  std::vector<quill::HttpsPart> parts;
  for (uint64_t i = 0; i < 32; ++i) parts.push_back({i * 30000 + 5, i * 30000 + 4004});
  quill::HttpsClient client(quill::HttpsOptions{testsupport::testPkiFile("ca.pem")});
  const std::string url = "https://localhost:" + std::to_string(s.port) + target;
  std::vector<std::string> bodies(parts.size());
  std::vector<quill::HttpsOutcome> outcomes = client.getRanges(
      url, parts, "", 8, [&](size_t, const quill::HttpsHead& head) { return head.status == 206; },
      [&](size_t part, const char* data, size_t size) {
        bodies.at(part).append(data, size);
        return true;
      });
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(outcomes[i].kind, quill::HttpsOutcome::Kind::Complete) << i << outcomes[i].error;
    EXPECT_TRUE(bodies[i] == file.substr(parts[i].from, 4000)) << i;
  }
  EXPECT_EQ(client.rangesPerRequest(url), 1u);
  EXPECT_EQ(s.nginx->errorLog().find("limiting connections"), std::string::npos)
      << s.nginx->errorLog();
  // The most answers under way at once, from when each began and ended.
  std::vector<std::pair<double, int>> edges;
  EXPECT_TRUE(testsupport::eventually([&] {
    edges.clear();
    std::ifstream in(times);
    for (double end = 0, took = 0; in >> end >> took;) {
      edges.emplace_back(end - took, 1);
      edges.emplace_back(end, -1);
    }
    return edges.size() >= 2 * parts.size();
  }));
  std::sort(edges.begin(), edges.end());
  int now = 0, most = 0;
  for (const auto& [at, step] : edges) most = std::max(most, now += step);
  EXPECT_GT(most, 8);
  EXPECT_LE(most, 16 + 1);  // the first answer (the whole file, refused) beside them at most
}

// The client asks nginx for several parts of a file in one request (multipart/byteranges) when it
// has more parts than requests in flight, over HTTP/2 and HTTP/1.1 alike, and splits the answers
// back into the parts: 40 parts, 8 at once, come in fewer requests.
TEST(NginxSite, ServesSeveralRangesInOneRequestOverEitherProtocol) {
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    ServedSite s;
    if (!http2) s.published = runPublish(s.release.dir, s.site, s.port, {"--no-http2"});
    ASSERT_EQ(s.published.status, 0) << s.why();
    ASSERT_TRUE(s.start()) << s.why();
    const std::string target = componentTarget("binasset_4k");
    const std::string& file = s.release.files["binasset_4k"];
    std::vector<quill::HttpsPart> parts;
    for (uint64_t i = 0; i < 40; ++i) parts.push_back({i * 70000 + 5, i * 70000 + 10004});
    quill::HttpsClient client(quill::HttpsOptions{testsupport::testPkiFile("ca.pem")});
    std::vector<std::string> bodies(parts.size());
    std::vector<quill::HttpsOutcome> outcomes = client.getRanges(
        "https://localhost:" + std::to_string(s.port) + target, parts, "", 8,
        [&](size_t part, const quill::HttpsHead& head) {
          EXPECT_EQ(head.status, 206);
          EXPECT_EQ(head.contentRange, "bytes " + std::to_string(parts[part].from) + "-" +
                                           std::to_string(parts[part].to) + "/" +
                                           std::to_string(file.size()));
          return true;
        },
        [&](size_t part, const char* data, size_t size) {
          bodies.at(part).append(data, size);
          return true;
        });
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(outcomes[i].kind, quill::HttpsOutcome::Kind::Complete) << i << outcomes[i].error;
      EXPECT_TRUE(bodies[i] == file.substr(parts[i].from, 10000)) << i;
    }
    const std::string protocol = http2 ? "HTTP/2.0" : "HTTP/1.1";
    // nginx logs a request once it has sent the answer, which may be after the client has it.
    size_t requests = 0, several = 0, bytes = 0;
    EXPECT_TRUE(testsupport::eventually([&] {
      std::istringstream in(s.nginx->accessLog(true));
      requests = several = bytes = 0;
      const std::string start = "GET " + target + " " + protocol + " 206 ";
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(start, 0) != 0) continue;
        const size_t sent = std::stoul(line.substr(start.size()));
        ++requests;
        bytes += sent;
        if (sent > 10000) ++several;
      }
      return bytes >= 40 * 10000;
    })) << s.nginx->accessLog(true);
    // The first request for several parts goes beside single ones until it is answered, then
    // every request asks for several.
    EXPECT_GE(several, 1u) << s.nginx->accessLog(true);
    EXPECT_LT(requests, parts.size()) << s.nginx->accessLog(true);
  }
}

// A version record of any length the release allows (64 KiB) is served whole: the record is a
// file of the release, not a parameter of nginx's configuration.
TEST(NginxSite, ALongVersionRecordIsServedWhole) {
  ServedSite s;
  std::string odd = "it's $x \\\\ \\\" \\t {;} ";
  std::string longText;
  while (longText.size() < 4200) longText += odd + std::to_string(longText.size());
  std::string json = R"({"U":"1.0.0","A":")" + longText + R"(","Ba":"3","Ba4":")" +
                     std::string(50000, 'v') + R"(","BaH":"5","BaL":"0.9"})";
  writeFile(s.release.dir + "/versions.json", json);
  auto expected = readReleaseVersions(s.release.dir);
  ASSERT_EQ(problemOf(expected), nullptr) << problemOf(expected)->text();
  const std::string answer = testsupport::withContentMember(
      versionsAnswer(std::get<ReleaseVersions>(expected), true), s.release.files);
  s.published = runPublish(s.release.dir, s.site, s.port);
  ASSERT_EQ(s.published.status, 0) << s.why();
  ASSERT_TRUE(s.start()) << s.why();
  auto r = sendRaw(s.port, rawRequest("POST", "/versions", kVersionsRequestBody));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(r.body == answer) << r.body.size() << " bytes, not " << answer.size();
  auto decoded = quill::parseVersions(r.body);
  ASSERT_TRUE(decoded.ok()) << *decoded.error;
  quill::RespQuillmereVersions record = std::get<ReleaseVersions>(expected).record;
  record.chunks = quill::kChunkIndexVersion;
  record.sha256 = testsupport::contentDigestsOf(s.release.files);
  EXPECT_EQ(decoded.value, record);
  // The answer is the same to every POST /versions, whatever it asks of validators and ranges.
  auto conditional =
      sendRaw(s.port, rawRequest("POST", "/versions", kVersionsRequestBody,
                                 "Range: bytes=0-9\r\nIf-Modified-Since: Fri, 01 Jan 2100 "
                                 "00:00:00 GMT\r\nIf-None-Match: *\r\n"));
  EXPECT_EQ(conditional.status, 200);
  EXPECT_TRUE(conditional.body == answer);
}

// Only folders named as releases are releases: anything else in releases/ is never counted
// against --keep, never removed, and never dated from; each publication dates its files after
// every release before it, so that a file changed at the same size gets new validators from
// nginx even within one second.
TEST(NginxSite, OnlyReleaseFoldersCountAndEachReleaseGetsNewValidators) {
  ServedSite s;
  ASSERT_TRUE(s.start()) << s.why();
  fs::path releases = fs::path(s.site) / "releases";
  const std::string first = releasesOf(s.site).front();
  // What a file system, an administrator or an interrupted publication may leave there.
  fs::create_directory(releases / "lost+found");
  fs::create_directories(releases / "by-hand");
  writeFile(releases / "by-hand" / "notes.txt", "mine\n");
  fs::create_directory(releases / "00000000");
  fs::create_directory(releases / ".incoming-notes");
  std::string leftover = ".incoming-" + first;
  leftover.back() = '9';
  fs::create_directory(releases / leftover);
  const std::vector<std::string> foreign = {".incoming-notes", "00000000", "by-hand", "lost+found"};

  auto args = s.nginx->publishArguments();
  args.insert(args.end(), {"--keep", "2"});
  const std::string target = componentTarget("binaudio");
  auto get = [&](const std::string& headers = "") {
    return sendRaw(s.port, rawRequest("GET", target, "", headers));
  };
  std::string content = s.release.files["binaudio"];
  std::vector<std::string> etags{get().header("ETag")};
  for (char next : {'A', 'B', 'C'}) {
    // The same size, another content, published at once.
    content.back() = next;
    writeFile(s.release.dir + "/binaudio.exe", content);
    auto out = runPublish(s.release.dir, s.site, s.port, args);
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(testsupport::eventually([&] {
      for (int i = 0; i < 5; ++i) {
        if (get().body != content) return false;
      }
      return true;
    }));
    auto fresh = get();
    EXPECT_EQ(fresh.header("Content-Length"), std::to_string(content.size()));
    for (const std::string& old : etags) {
      EXPECT_NE(fresh.header("ETag"), old);
      // A client holding the file of an earlier release gets the new one whole.
      auto revalidated = get("If-None-Match: " + old + "\r\n");
      EXPECT_EQ(revalidated.status, 200);
      EXPECT_TRUE(revalidated.body == content);
      auto resumed = get("Range: bytes=10-\r\nIf-Range: " + old + "\r\n");
      EXPECT_EQ(resumed.status, 200);
      EXPECT_TRUE(resumed.body == content);
    }
    etags.push_back(fresh.header("ETag"));
  }
  auto names = releasesOf(s.site);
  std::vector<std::string> real;
  for (const std::string& n : names) {
    if (std::find(foreign.begin(), foreign.end(), n) == foreign.end()) real.push_back(n);
  }
  EXPECT_EQ(real.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(names.size(), real.size() + foreign.size()) << testing::PrintToString(names);
  EXPECT_EQ(readFile(releases / "by-hand" / "notes.txt"), "mine\n");
}

// Each file is also at its content's address, the same in every release that has it: served as
// never changing, with the same validators from one release to the next, and gone once no kept
// release has it. Published with a server name, the site refuses any other host (421).
TEST(NginxSite, AFileKeepsItsContentAddressAcrossReleasesAndOtherHostsAreRefused) {
  ServedSite s;
  ASSERT_TRUE(s.start()) << s.why();
  auto args = s.nginx->publishArguments();
  args.insert(args.end(), {"--keep", "2", "--server-name", "localhost"});
  const std::string prefix = "/distribution-windows/quillmere/";
  auto get = [&](const std::string& target, const std::string& host = "localhost",
                 const std::string& method = "GET") {
    return sendRaw(s.port, method + " " + target + " HTTP/1.1\r\nHost: " + host +
                               "\r\nConnection: close\r\n" +
                               (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
  };
  const std::string updaterAt = prefix + testsupport::contentFile(s.release.files["updater"]);
  auto before = get(updaterAt);
  EXPECT_EQ(before.status, 200);
  EXPECT_TRUE(before.body == s.release.files["updater"]);
  EXPECT_EQ(before.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(get(updaterAt, "localhost", "HEAD").status, 200);
  EXPECT_EQ(get(componentTarget("updater")).header("Cache-Control"), "no-cache");
  std::string audio = s.release.files["binaudio"];
  std::vector<std::string> audioAt{prefix + testsupport::contentFile(audio)};
  for (char next : {'A', 'B'}) {
    audio.back() = next;
    writeFile(s.release.dir + "/binaudio.exe", audio);
    auto out = runPublish(s.release.dir, s.site, s.port, args);
    ASSERT_EQ(out.status, 0) << out.err;
    audioAt.push_back(prefix + testsupport::contentFile(audio));
    ASSERT_TRUE(testsupport::eventually([&] { return get(audioAt.back()).body == audio; }));
  }
  // The unchanged file: the same validators, and a cache's copy holds.
  auto after = get(updaterAt);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.header("ETag"), before.header("ETag"));
  EXPECT_EQ(after.header("Last-Modified"), before.header("Last-Modified"));
  EXPECT_EQ(sendRaw(s.port, rawRequest("GET", updaterAt, "",
                                       "If-None-Match: " + before.header("ETag") + "\r\n"))
                .status,
            304);
  // Two releases kept: the first binaudio's address is gone, the others stay.
  EXPECT_EQ(get(audioAt[0]).status, 404);
  EXPECT_EQ(get(audioAt[1]).status, 200);
  EXPECT_EQ(get(audioAt[2]).status, 200);
  ASSERT_TRUE(testsupport::eventually([&] { return get(updaterAt, "other").status == 421; }));
  for (const std::string host : {"other", "localhost.example", "127.0.0.1", "x.localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(get(updaterAt, host).status, 421);
    EXPECT_EQ(get(componentTarget("binasset_4k"), host).status, 421);
    EXPECT_EQ(get("/versions", host, "POST").status, 421);
  }
  EXPECT_EQ(get(updaterAt, "LocalHost:443").status, 200);
}

// The published site serves what resumption needs: a download cut in its run goes on with a 206,
// one kept by an ended run goes on at the next when the file is the same, and a new release under
// the same name (dated after the last, so that its validators differ) is fetched whole.
TEST(NginxSite, DownloadsGoOnThroughThePublishedSite) {
  ServedSite s(size_t{6} * 1024 * 1024 + 17);
  // Slowed, so that a download is under way long enough to be cut.
  ASSERT_TRUE(s.start("limit_rate 4m;")) << s.why();
  testsupport::ScratchDir game;
  chmod(game.path().c_str(), 0755);
  const std::string target = (game / "binasset_4k.exe").string();
  writeFile(target, "old asset");
  const std::string url =
      "https://localhost:" + std::to_string(s.port) + componentTarget("binasset_4k");
  quill::HttpsClient client(testsupport::testClientOptions(5s));

  // One run of the job's replacement; the download's workers are killed (the connection cut) once
  // 2 MiB are written when `cut`.
  auto replace = [&](bool cut, std::vector<std::chrono::milliseconds> waits) {
    quill::ReplacementRules rules;
    rules.announcedVersion = "4.0-beta";
    rules.resumeWaits = waits;
    bool replaced = false;
    testsupport::LogCapture log;
    {
      testsupport::ProgressRecorder recorder;
      std::thread job([&] { replaced = quill::replaceFile(client, target, url, rules); });
      if (cut) {
        EXPECT_TRUE(testsupport::eventually([&] {
          std::error_code ec;
          uintmax_t size = fs::file_size(target + ".partial", ec);
          return !ec && size >= 2 * quill::kPartialBlock;
        }));
        for (pid_t worker : s.nginx->workers()) kill(worker, SIGKILL);
      }
      job.join();
    }
    return std::make_pair(replaced, log.lines());
  };
  // The access log's lines for the big file, from line `from` on ("STATUS BYTES"), but those of the
  // one-byte requests that look for a new release (nginx may log one just after its answer).
  auto bigLines = [&](size_t from) {
    std::vector<std::string> lines;
    std::istringstream in(s.nginx->accessLog());
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      if (n >= from && line.find(componentTarget("binasset_4k")) != std::string::npos) {
        std::string tail = line.substr(line.find(".exe ") + 5);
        if (tail != "206 1") lines.push_back(tail);
      }
    }
    return lines;
  };
  auto logLines = [&] {
    std::string log = s.nginx->accessLog();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  };
  const std::string& big = s.release.files["binasset_4k"];
  auto partOf = [](const std::string& line, const std::string& status) {
    return line.rfind(status + " ", 0) == 0;
  };

  // Cut during the run: the rest comes as a 206 (the cut request, its worker killed, is not
  // logged).
  auto [replaced, log] = replace(true, {200ms, 200ms, 200ms});
  EXPECT_TRUE(replaced) << log;
  EXPECT_EQ(log, "");
  EXPECT_TRUE(readFile(target) == big);
  std::vector<std::string> lines = bigLines(0);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(partOf(lines.back(), "206")) << lines.back();
  EXPECT_LE(std::stoull(lines.back().substr(4)), big.size() - 2 * quill::kPartialBlock);

  // Kept by an ended run, then gone on with by the next.
  writeFile(target, "old asset");
  auto [cutOff, cutLog] = replace(true, {});
  EXPECT_FALSE(cutOff);
  EXPECT_NE(cutLog.find("failed to download update of application"), std::string::npos);
  EXPECT_TRUE(fs::exists(target + ".partial"));
  size_t mark = logLines();
  std::tie(replaced, log) = replace(false, {});
  EXPECT_TRUE(replaced) << log;
  EXPECT_TRUE(readFile(target) == big);
  lines = bigLines(mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(partOf(lines[0], "206")) << lines[0];
  EXPECT_LE(std::stoull(lines[0].substr(4)), big.size() - 2 * quill::kPartialBlock);

  // Kept by an ended run, then a new release of the file under the same name and version.
  writeFile(target, "old asset");
  std::tie(cutOff, cutLog) = replace(true, {});
  EXPECT_FALSE(cutOff);
  ReleaseFolder next(5 * 1024 * 1024, 2);
  next.openToOthers();
  writeFile(next.dir + "/versions.json", readFile(s.release.dir + "/versions.json"));
  auto published = runPublish(next.dir, s.site, s.port, s.nginx->publishArguments());
  ASSERT_EQ(published.status, 0) << published.err << published.out;
  // Once several requests in a row see it (nginx -s reload returns before its new workers serve).
  const std::string newLength = "/" + std::to_string(next.files["binasset_4k"].size());
  ASSERT_TRUE(testsupport::eventually([&] {
    for (int i = 0; i < 5; ++i) {
      auto reply = sendRaw(
          s.port, rawRequest("GET", componentTarget("binasset_4k"), "", "Range: bytes=0-0\r\n"));
      std::string range = reply.header("Content-Range");
      if (range.size() < newLength.size() ||
          range.compare(range.size() - newLength.size(), newLength.size(), newLength) != 0) {
        return false;
      }
    }
    return true;
  }));
  mark = logLines();
  std::tie(replaced, log) = replace(false, {});
  EXPECT_TRUE(replaced) << log;
  EXPECT_TRUE(readFile(target) == next.files["binasset_4k"]);
  lines = bigLines(mark);
  ASSERT_EQ(lines.size(), 1u) << s.nginx->accessLog();
  EXPECT_EQ(lines[0], "200 " + std::to_string(next.files["binasset_4k"].size()));
  EXPECT_FALSE(fs::exists(target + ".partial"));
  EXPECT_FALSE(fs::exists(target + ".partial.meta"));
}

}  // namespace
