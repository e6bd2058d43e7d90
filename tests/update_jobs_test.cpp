// Update jobs: what a job downloads, installs, keeps and refuses, each run as the program runs it
// (on its own thread, its posts taken by another; or, for the updater's job, in a process of its
// own). The concurrency of a job and the loop is shown under ThreadSanitizer in
// conc_update_jobs_test.cpp.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "config.h"
#include "formats/signature.h"
#include "hex.h"
#include "job_run.h"
#include "log_capture.h"
#include "platform/process.h"
#include "proc_support.h"
#include "ranged_server.h"
#include "scripted_tls_server.h"
#include "sign_core.h"
#include "small_fs.h"
#include "test_server.h"
#include "update/download.h"
#include "update/partial.h"
#include "update/update_jobs.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport::jobs;
using quill::Component;
namespace fs = std::filesystem;

TEST(UpdateJobs, DownloadAddressOfEachComponent) {
  const std::pair<Component, const char*> cases[] = {
      {Component::Updater, "updater"},
      {Component::Application, "application"},
      {Component::Binaudio, "binaudio"},
      {Component::Binasset4k, "binasset_4k"},
      {Component::BinassetHigh, "binasset_high"},
      {Component::BinassetLow, "binasset_low"},
  };
  for (const auto& [component, name] : cases) {
    EXPECT_EQ(quill::downloadUrl("https://dist.example", component),
              std::string("https://dist.example/distribution-windows/quillmere/") + name + ".exe");
  }
}

TEST(UpdateJobs, FailedDownloadKeepsTheOldFileThenOneCompletion) {
  TestServer server;
  quill::HttpsClient client(testsupport::testClientOptions());
  struct Case {
    const char* what;
    testsupport::Handler handler;
    std::string errorStart;
  };
  // A body that ends with the connection, cut before its end without TLS's close_notify.
  testsupport::ScriptedTlsServer cutWithoutEnd({testsupport::Step::send(
      testsupport::responseHead("HTTP/1.1 200 OK", {}) + testsupport::patternBytes(50000))});
  const std::string cutOrigin = "https://localhost:" + std::to_string(cutWithoutEnd.port());
  const Case cases[] = {
      {"not found", TestServer::reply(404, "no"),
       "server returned: 404 Not Found; component binaudio\n"},
      {"cut connection", TestServer::replyCut(testsupport::patternBytes(100000), 60000),
       "GET " + server.url(kBinaudioPath) + ": "},
      {"an empty file", TestServer::reply(200, ""),
       "GET " + server.url(kBinaudioPath) +
           ": the server sent an empty file, which is no "
           "component; component binaudio\n"},
      {"no declared end, cut", nullptr, "GET " + cutOrigin + kBinaudioPath + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    testsupport::WorkingFolder cwd(dir.path());
    writeFile(dir / "binaudio.exe", kOldContent, 0700);
    std::string origin = c.handler ? server.origin() : cutOrigin;
    if (c.handler) server.route("GET", kBinaudioPath, c.handler);

    JobRun run = runJob(
        [&] { quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, origin, std::nullopt); });

    std::string prefix = "<T>failed to download update of application, error: ";
    EXPECT_EQ(run.log.rfind(prefix + c.errorStart, 0), 0u) << run.log;
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1) << run.log;
    EXPECT_EQ(testsupport::readFile(dir / "binaudio.exe"), kOldContent);
    EXPECT_EQ(modeOf(dir / "binaudio.exe"), 0700u);
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"binaudio.exe"});
    expectOneCompletionAfterThePause(run);
  }
}

// The failure lines begin alike for all six components (readers of the log match those words)
// and end with the component's own name.
TEST(UpdateJobs, FailureLinesNameTheirComponent) {
  TestServer server;
  quill::HttpsClient client(testsupport::testClientOptions());
  for (const quill::ComponentInfo& component : quill::kComponents) {
    const std::string name = component.name;
    SCOPED_TRACE(name);
    const std::string path = "/distribution-windows/quillmere/" + name + ".exe";
    testsupport::ScratchDir dir;
    testsupport::WorkingFolder cwd(dir.path());
    server.route("GET", path, TestServer::reply(404, "no"));
    JobRun missing =
        runJob([&] { quill::replaceFile(client, "./" + name + ".exe", server.url(path)); });
    EXPECT_EQ(missing.log,
              "<T>failed to download update of application, error: server returned: 404 Not "
              "Found; component " +
                  name + "\n");
    // A folder where the file goes: the rename fails.
    fs::create_directory(dir / (name + ".exe"));
    writeFile(dir / (name + ".exe") / "inside", kOldContent, 0700);
    server.route("GET", path, TestServer::reply(200, "new bytes"));
    JobRun inTheWay =
        runJob([&] { quill::replaceFile(client, "./" + name + ".exe", server.url(path)); });
    EXPECT_EQ(inTheWay.log.rfind("<T>Failed to write file updater, error: rename ./" + name, 0), 0u)
        << inTheWay.log;
    EXPECT_TRUE(inTheWay.log.ends_with("; component " + name + "\n")) << inTheWay.log;
  }
}

TEST(UpdateJobs, FailedWriteKeepsTheOldFileAndStillSetsTheWrittenSize) {
  TestServer server;
  const std::string payload = testsupport::patternBytes(100000);
  server.route("GET", kBinaudioPath, TestServer::reply(200, payload));
  quill::HttpsClient client(testsupport::testClientOptions());

  struct Case {
    const char* what;
    std::function<bool(const testsupport::ScratchDir&)> setUp;  // false: cannot be set up here
    std::function<void(const testsupport::ScratchDir&)> tearDown;
    std::string errorStart;
    bool receivedAll;  // the write failed only once the whole body was there
  };
  rlimit savedLimit{};
  const Case cases[] = {
      {"no room for the file",
       [&](const testsupport::ScratchDir& dir) {
         writeFile(dir / "binaudio.exe", kOldContent, 0700);
         // Writes past this size fail as on a full disk (with the signal ignored).
         ::signal(SIGXFSZ, SIG_IGN);
         ::getrlimit(RLIMIT_FSIZE, &savedLimit);
         rlimit small = savedLimit;
         small.rlim_cur = 50000;
         return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
       },
       [&](const testsupport::ScratchDir&) {
         ::setrlimit(RLIMIT_FSIZE, &savedLimit);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       "write ./binaudio.exe.part", false},
      {"a folder in the way",
       [](const testsupport::ScratchDir& dir) {
         fs::create_directory(dir / "binaudio.exe");
         writeFile(dir / "binaudio.exe" / "inside", kOldContent, 0700);
         return true;
       },
       [](const testsupport::ScratchDir&) {}, "rename ./binaudio.exe.part-", true},
      {"a folder closed to writing",
       [](const testsupport::ScratchDir& dir) {
         writeFile(dir / "binaudio.exe", kOldContent, 0700);
         fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
         return ::geteuid() != 0;  // the superuser writes anyway
       },
       [](const testsupport::ScratchDir& dir) {
         fs::permissions(dir.path(), fs::perms::owner_all);
       },
       "create ./binaudio.exe.part-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    testsupport::WorkingFolder cwd(dir.path());
    if (!c.setUp(dir)) {
      c.tearDown(dir);
      continue;
    }
    bool replaced = true;
    JobRun run = runJob([&] {
      replaced = quill::replaceFile(client, "./binaudio.exe", server.url(kBinaudioPath));
    });
    c.tearDown(dir);

    EXPECT_FALSE(replaced);
    std::string prefix = "<T>Failed to write file updater, error: ";
    EXPECT_EQ(run.log.rfind(prefix + c.errorStart, 0), 0u) << run.log;
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1) << run.log;
    if (fs::is_directory(dir / "binaudio.exe")) {
      EXPECT_EQ(testsupport::readFile(dir / "binaudio.exe" / "inside"), kOldContent);
    } else {
      EXPECT_EQ(testsupport::readFile(dir / "binaudio.exe"), kOldContent);
    }
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"binaudio.exe"});
    // The transfer ends with the failed write (or, for a failure at the rename, once the whole
    // body is there): the written size is what had arrived then.
    auto record = downloadRecord(run);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->total_size, 100000);
    if (c.receivedAll) {
      EXPECT_EQ(record->received_size, 100000);
    } else {
      EXPECT_LE(record->received_size, 50000);
    }
    EXPECT_EQ(record->writed_size, record->received_size.load());
  }
}

TEST(UpdateJobs, AWriteFailureEndsAnEndlessDownloadAtOnce) {
  // A full disk under a body that never ends: the job must not read on for ever.
  testsupport::ScriptedTlsServer server(
      {testsupport::Step::send(testsupport::responseHead("HTTP/1.1 200 OK", {})),
       testsupport::Step::endless()});
  quill::HttpsClient client(testsupport::testClientOptions());
  testsupport::ScratchDir dir;
  testsupport::WorkingFolder cwd(dir.path());
  writeFile(dir / "binaudio.exe", kOldContent, 0700);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool replaced = true;
  JobRun run = runJob([&] {
    replaced =
        quill::replaceFile(client, "./binaudio.exe",
                           "https://localhost:" + std::to_string(server.port()) + kBinaudioPath);
  });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);

  EXPECT_FALSE(replaced);
  EXPECT_EQ(run.log.rfind("<T>Failed to write file updater, error: write ./binaudio.exe.part", 0),
            0u)
      << run.log;
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1) << run.log;
  EXPECT_EQ(testsupport::readFile(dir / "binaudio.exe"), kOldContent);
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"binaudio.exe"});
  auto record = downloadRecord(run);
  ASSERT_NE(record, nullptr);
  EXPECT_LE(record->received_size, (1 << 20) + 32768);
}

TEST(UpdateJobs, UpdaterReplacesItselfOnlyWithAWorkingUpdaterOfTheAnnouncedVersion) {
  TestServer server;
  const std::string updaterPath = "/distribution-windows/quillmere/updater.exe";
  // The real updater answers "1.0.0" to --version.
  const std::string realUpdater = testsupport::readFile(QUILLMERE_UPDATER_EXE);
  const std::string notAProgram = testsupport::patternBytes(70000);
  struct Case {
    const char* what;
    testsupport::Handler handler;
    std::string announced;
    std::string summary;
    std::string fileAfter;
    std::string logged;  // empty: restarted
  };
  const Case cases[] = {
      {"the announced version", TestServer::reply(200, realUpdater), "1.0.0",
       "completions 0 running 0\n", realUpdater, ""},
      {"another version", TestServer::reply(200, realUpdater), "2.0", "completions 1 running 1\n",
       kOldContent,
       "Failed to write file updater, error: the new updater answers \"1.0.0\" to --version, not "
       "the announced \"2.0\"; keeping the running one; component updater\n"},
      {"not a program", TestServer::reply(200, notAProgram), "1.0.0", "completions 1 running 1\n",
       kOldContent,
       "Failed to write file updater, error: the new updater did not answer --version ("},
      {"failed download", TestServer::reply(404), "1.0.0", "completions 1 running 1\n", kOldContent,
       "failed to download update of application, error: server returned: 404 Not Found; "
       "component updater\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    fs::create_directory(dir / "work");
    writeFile(dir / "work" / "updater.exe", kOldContent, 0700);
    server.route("GET", updaterPath, c.handler);

    testsupport::WorkingFolder cwd(dir / "work");
    quill::ProcessSpec spec;
    spec.path = QUILLMERE_JOBRUNNER_FIXTURE;
    spec.args = {spec.path, "-x", "y z"};
    spec.in = quill::Stream::Null;
    spec.out = quill::Stream::Capture;
    spec.extraEnv = {{"JOBRUNNER_ORIGIN", server.origin()},
                     {"JOBRUNNER_CA", testsupport::testPkiFile("ca.pem")},
                     {"JOBRUNNER_COMPONENT", "updater"},
                     {"JOBRUNNER_VERSION", c.announced},
                     {"JOBRUNNER_REPORT", (dir / "report").string()}};
    // The restarted copy shares the captured output, so this returns once both have ended.
    quill::Result<std::string> out = quill::runProcess(spec, 60s);
    ASSERT_TRUE(out.ok()) << *out.error << "\n" << out.value;

    // The number of posts depends on how the bytes arrive.
    std::string summary = out.value.substr(out.value.rfind("completions "));
    EXPECT_EQ(summary, c.summary) << out.value;
    EXPECT_TRUE(testsupport::readFile(dir / "work" / "updater.exe") == c.fileAfter);
    EXPECT_EQ(folderNames(dir / "work"), std::vector<std::string>{"updater.exe"});
    if (c.logged.empty()) {
      EXPECT_EQ(testsupport::readFile(dir / "report"), "-x\ny z\n");
      EXPECT_EQ(modeOf(dir / "work" / "updater.exe"), 0700u);
    } else {
      EXPECT_FALSE(fs::exists(dir / "report"));
      EXPECT_NE(out.value.find(c.logged), std::string::npos) << out.value;
    }
  }
}

TEST(UpdateJobs, EndingTheProcessMidDownloadLeavesTheOldFileAndNothingElse) {
  TestServer server;
  server.route("GET", kBinaudioPath, server.stallAfter(testsupport::patternBytes(50000), 100000));
  testsupport::ScratchDir dir;
  writeFile(dir / "binaudio.exe", kOldContent, 0700);

  testsupport::Child job({QUILLMERE_JOBRUNNER_FIXTURE},
                         {dir.path().string(),
                          {{"JOBRUNNER_ORIGIN", server.origin()},
                           {"JOBRUNNER_CA", testsupport::testPkiFile("ca.pem")},
                           {"JOBRUNNER_COMPONENT", "binaudio"}}});
  // The received part has gone to the new file once the record shows it.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return job.out().find("drawn 50000\n") != std::string::npos; }, 30s))
      << job.out() << job.err();
  job.signal(SIGKILL);
  testsupport::ChildExit exit = job.wait();
  EXPECT_EQ(exit.signal, SIGKILL);

  EXPECT_EQ(testsupport::readFile(dir / "binaudio.exe"), kOldContent);
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"binaudio.exe"});
}

const std::vector<std::string> kComponentAndState = {"binaudio.exe", "quillmere-release.txt"};

// A release key pair, and the signature file of a component's bytes under it.
struct Signer {
  quill::signing::PrivateKey key = quill::signing::PrivateKey::generate().value;

  std::string signatureFile(const std::string& name, const std::string& version,
                            const std::string& bytes, uint64_t release = 42) const {
    quill::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    auto signature = key.sign(release, name, version, bytes.size(), hash.finish().value);
    EXPECT_TRUE(signature.ok());
    return quill::signatureFileText(release, bytes.size(), signature.value);
  }
  std::string pointHex() const { return testsupport::hex(key.publicKey().point); }
};

TEST(SignedJobs, OnlyWhatTheReleaseKeySignedForThisComponentAndVersionIsInstalled) {
  Signer signer;
  Signer stranger;
  const std::string payload = testsupport::patternBytes(100000);
  std::string flipped = payload;
  flipped[5000] ^= 1;
  const std::string sigPath = kBinaudioPath + ".sig";
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> signature;  // none: 404
    std::string logged;                    // empty: installed
    size_t fetched = 2;                    // requests made
  };
  const std::string mismatch = "<T>failed to verify signature of binaudio, error: ";
  const Case cases[] = {
      {"signed", payload, signer.signatureFile("binaudio", "2.0", payload), ""},
      {"one byte flipped", flipped, signer.signatureFile("binaudio", "2.0", payload), mismatch},
      {"another key", payload, stranger.signatureFile("binaudio", "2.0", payload), mismatch},
      {"another version", payload, signer.signatureFile("binaudio", "1.9", payload), mismatch},
      {"another component", payload, signer.signatureFile("binasset_low", "2.0", payload),
       mismatch},
      {"no signature", payload, std::nullopt,
       "<T>failed to get signature of binaudio, error: server returned: 404 Not Found\n", 1},
      {"garbage", payload, std::string("not a signature\n"), mismatch, 1},
      {"too long", payload, std::string(5000, 'A'),
       "<T>failed to get signature of binaudio, error: the signature file is longer than 1024 "
       "bytes\n",
       1},
  };
  TestServer server;
  quill::HttpsClient client(testsupport::testClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    testsupport::WorkingFolder cwd(dir.path());
    writeFile(dir / "binaudio.exe", kOldContent, 0700);
    server.route("GET", kBinaudioPath, TestServer::reply(200, c.body));
    server.route("GET", sigPath,
                 c.signature ? TestServer::reply(200, *c.signature) : TestServer::reply(404));
    server.clearRequests();

    JobRun run = runJob([&] {
      quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(),
                              signer.key.publicKey(), quill::kResumeWaits, false, 42);
    });

    EXPECT_EQ(run.stateLog, kNoReleaseState);
    EXPECT_EQ(run.log.rfind(c.logged, 0), 0u) << run.log;
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), c.logged.empty() ? 0 : 1)
        << run.log;
    EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") ==
                (c.logged.empty() ? c.body : kOldContent));
    EXPECT_EQ(folderNames(dir.path()), c.logged.empty() ? kComponentAndState : kOnlyTheComponent);
    expectOneCompletionAfterThePause(run);
    // The signature first; without it, or with one that cannot be read, the component itself is
    // never fetched.
    auto seen = server.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, sigPath);
    EXPECT_EQ(seen.size(), c.fetched);
  }

  // Built without a key: no signature is asked for.
  testsupport::ScratchDir dir;
  testsupport::WorkingFolder cwd(dir.path());
  writeFile(dir / "binaudio.exe", kOldContent, 0700);
  server.route("GET", kBinaudioPath, TestServer::reply(200, payload));
  server.clearRequests();
  JobRun run = runJob([&] {
    quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(), std::nullopt);
  });
  EXPECT_EQ(run.log, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, kBinaudioPath);
}

// The SHA-256 of bytes as the version answer gives it, which names their content's address.
std::string sha256HexOf(const std::string& bytes) {
  quill::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return quill::sha256Hex(sha.finish().value);
}

// The answer's SHA-256 of a component puts its bytes at their content's address on the same
// origin; its signature stays at the fixed name. Anything but 64 digits from 0-9a-f is never part
// of a path: the job then downloads from the fixed name, as without the member.
TEST(SignedJobs, TheBytesComeFromTheirContentsAddressWhenTheAnswerGivesIt) {
  Signer signer;
  const std::string payload = testsupport::patternBytes(100000);
  const std::string digest = sha256HexOf(payload);
  const std::string contentPath = quill::kContentPrefix + digest;
  TestServer server;
  server.route("GET", kBinaudioPath, TestServer::reply(200, payload));
  server.route("GET", contentPath, TestServer::reply(200, payload));
  server.route("GET", kBinaudioPath + ".sig",
               TestServer::reply(200, signer.signatureFile("binaudio", "2.0", payload)));
  quill::HttpsClient client(testsupport::testClientOptions());
  const std::pair<std::string, std::string> cases[] = {
      {digest, contentPath},
      {std::string(64, 'A'), kBinaudioPath},
      {"https://elsewhere.example/../" + digest, kBinaudioPath},
  };
  for (const auto& [given, fetched] : cases) {
    SCOPED_TRACE(given);
    testsupport::ScratchDir dir;
    testsupport::WorkingFolder cwd(dir.path());
    writeFile(dir / "binaudio.exe", kOldContent, 0700);
    server.clearRequests();
    JobRun run = runJob([&] {
      quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(),
                              signer.key.publicKey(), quill::kResumeWaits, false, 42, given);
    });
    EXPECT_EQ(run.log, "");
    EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == payload);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, kBinaudioPath + ".sig");
    EXPECT_EQ(seen[1].path, fetched);
  }
}

// Without a key too, the bytes fetched at a content's address must have that SHA-256: a cache or
// origin that serves others there gets one more try from the first byte, then nothing is
// installed.
TEST(UpdateJobs, BytesAtAContentsAddressMustHaveItsSha256) {
  const std::string payload = testsupport::patternBytes(100000);
  const std::string digest = sha256HexOf(payload);
  const std::string contentPath = quill::kContentPrefix + digest;
  TestServer server;
  server.route("GET", contentPath, TestServer::reply(200, testsupport::patternBytes(100001)));
  quill::HttpsClient client(testsupport::testClientOptions());
  testsupport::ScratchDir dir;
  testsupport::WorkingFolder cwd(dir.path());
  writeFile(dir / "binaudio.exe", kOldContent, 0700);
  JobRun run = runJob([&] {
    quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(), std::nullopt,
                            quill::kResumeWaits, false, 0, digest);
  });
  const std::string why = "GET " + server.url(contentPath) +
                          ": the file does not have the SHA-256 of its content's address";
  EXPECT_EQ(run.log, "<T>" + why + "; downloading it again from its first byte\n" +
                         "<T>failed to download update of application, error: " + why +
                         "; component binaudio\n");
  EXPECT_EQ(testsupport::readFile(dir / "binaudio.exe"), kOldContent);
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"binaudio.exe"});
  EXPECT_EQ(server.requests().size(), 2u);
}

// A signed release gives each file's length, read before the download: a server (a mirror
// replaying a real signature) that announces a longer file is refused before anything is written,
// and a body without a length is written no further than the signed length. A signature of the
// message version without the length is refused before anything is fetched.
TEST(SignedJobs, NoMoreThanTheSignedLengthIsWritten) {
  Signer signer;
  const std::string payload = testsupport::patternBytes(100000);
  const std::string longer = payload + testsupport::patternBytes(1 << 20);
  const std::string signature = signer.signatureFile("binaudio", "2.0", payload);
  // The same signature as the message version without the length wrote it: number, signature.
  const std::string withoutLength =
      signature.substr(0, 3) + signature.substr(signature.find(' ', 3) + 1);
  TestServer server;
  quill::HttpsClient client(testsupport::testClientOptions());
  const std::string url = server.url(kBinaudioPath);
  struct Case {
    const char* what;
    testsupport::Handler body;
    std::string signature;
    std::string logged;
    size_t fetched;
  };
  const Case cases[] = {
      {"announced longer than signed", TestServer::reply(200, longer), signature,
       "<T>failed to download update of application, error: GET " + url +
           ": the server's file is " + std::to_string(longer.size()) +
           " bytes long, not the 100000 that its signature gives; component binaudio\n",
       2},
      {"no length, longer than signed", TestServer::replyChunked(longer, 16384), signature,
       "<T>failed to download update of application, error: GET " + url +
           ": the server sent more than the 100000 bytes that its signature gives; component "
           "binaudio\n",
       2},
      {"a signature without the length", TestServer::reply(200, payload), withoutLength,
       "<T>failed to verify signature of binaudio, error: a signature of the second message "
       "version (quillmere-release-v2), which does not bind the file's length: sign the release "
       "again with quillmere-sign sign\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    testsupport::WorkingFolder cwd(dir.path());
    writeFile(dir / "binaudio.exe", kOldContent, 0700);
    server.route("GET", kBinaudioPath, c.body);
    server.route("GET", kBinaudioPath + ".sig", TestServer::reply(200, c.signature));
    server.clearRequests();

    JobRun run = runJob([&] {
      quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(),
                              signer.key.publicKey(), quill::kResumeWaits, false, 42);
    });

    EXPECT_EQ(run.log, c.logged);
    EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == kOldContent);
    EXPECT_EQ(folderNames(dir.path()), kOnlyTheComponent);
    EXPECT_EQ(server.requests().size(), c.fetched);
    auto record = downloadRecord(run);
    // Nothing past the signed length was taken.
    if (record) {
      EXPECT_LE(record->received_size, 100000);
    }
  }
}

TEST(SignedJobs, AnUnsignedUpdaterIsNeverRun) {
  Signer signer;
  Signer stranger;
  TestServer server;
  testsupport::ScratchDir dir;
  fs::create_directory(dir / "work");
  writeFile(dir / "work" / "updater.exe", kOldContent, 0700);
  // Run, it would leave a mark and answer the announced version.
  const std::string program = "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'\necho 1.0.1\n";
  server.route("GET", "/distribution-windows/quillmere/updater.exe",
               TestServer::reply(200, program));
  for (bool signedByTheKey : {false, true}) {
    SCOPED_TRACE(signedByTheKey ? "signed" : "signed by a stranger");
    const Signer& by = signedByTheKey ? signer : stranger;
    server.route("GET", "/distribution-windows/quillmere/updater.exe.sig",
                 TestServer::reply(200, by.signatureFile("updater", "1.0.1", program)));
    testsupport::WorkingFolder cwd(dir / "work");
    quill::ProcessSpec spec;
    spec.path = QUILLMERE_JOBRUNNER_FIXTURE;
    spec.args = {spec.path};
    spec.in = quill::Stream::Null;
    spec.out = quill::Stream::Capture;
    spec.extraEnv = {{"JOBRUNNER_ORIGIN", server.origin()},
                     {"JOBRUNNER_CA", testsupport::testPkiFile("ca.pem")},
                     {"JOBRUNNER_COMPONENT", "updater"},
                     {"JOBRUNNER_VERSION", "1.0.1"},
                     {"JOBRUNNER_KEY", signer.pointHex()},
                     {"JOBRUNNER_REPORT", (dir / "report").string()},
                     {"JOBRUNNER_RELEASE", "42"}};
    quill::Result<std::string> out = quill::runProcess(spec, 60s);
    ASSERT_TRUE(out.ok()) << *out.error << "\n" << out.value;
    if (signedByTheKey) {
      // Checked, then run to see that it answers 1.0.1, then in place and restarted.
      EXPECT_TRUE(fs::exists(dir / "ran"));
      EXPECT_EQ(testsupport::readFile(dir / "work" / "updater.exe"), program);
      EXPECT_NE(out.value.find("completions 0 running 0\n"), std::string::npos) << out.value;
    } else {
      EXPECT_FALSE(fs::exists(dir / "ran")) << "an unverified download was run";
      EXPECT_EQ(testsupport::readFile(dir / "work" / "updater.exe"), kOldContent);
      EXPECT_NE(out.value.find("failed to verify signature of updater, error: "), std::string::npos)
          << out.value;
      EXPECT_NE(out.value.find("completions 1 running 1\n"), std::string::npos) << out.value;
    }
    const std::vector<std::string> updaterAndState = {"quillmere-release.txt", "updater.exe"};
    const std::vector<std::string> updaterOnly = {"updater.exe"};
    EXPECT_EQ(folderNames(dir / "work"), signedByTheKey ? updaterAndState : updaterOnly);
    fs::remove(dir / "work" / "quillmere-release.txt");
  }
}

// Answers to the request for the rest that do not continue the file: the whole file again starts
// the file over (nothing of the first answer mixed in); a part that is not the rest is refused,
// what was held dropped (that server would refuse it again) and the file fetched whole again in the
// same run, with one line; a status keeps what was held.
TEST(ResumableJobs, AnswersThatDoNotContinueTheFile) {
  using testsupport::RangedServer;
  using testsupport::ServedFile;
  using testsupport::Step;
  using Steps = std::optional<std::vector<Step>>;
  const std::string body = testsupport::patternBytes(2 * kBlock + 999);
  std::string other = body;
  for (size_t i = 0; i < other.size(); i += 4096) other[i] ^= 0x55;
  const uint64_t size = body.size();
  auto part = [](const std::string& range, const std::string& bytes,
                 const std::string& etag = "\"v1\"") -> Steps {
    std::vector<std::string> headers{"Content-Range: " + range,
                                     "Content-Length: " + std::to_string(bytes.size())};
    if (!etag.empty()) headers.push_back("ETag: " + etag);
    return std::vector<Step>{
        Step::send(testsupport::responseHead("HTTP/1.1 206 Partial Content", headers) + bytes),
        Step::closeNotify()};
  };
  struct Case {
    const char* what;
    std::function<Steps(const ServedFile&, const std::string&)> liar;  // for ranged requests
    std::string installed;                                             // empty: not installed
    std::string logged;
    std::vector<std::string> left;
    std::vector<std::string> ranges;
  };
  const std::string failed = "<T>failed to download update of application, error: ";
  const std::string again = "<T>downloading binaudio whole again, from its first byte: ";
  const std::string resumedAt = std::to_string(size * 45 / 100);
  const std::vector<std::string> once = {"-", resumedAt};
  const std::vector<std::string> thenWhole = {"-", resumedAt, "-"};
  const Case cases[] = {
      {"Range ignored: the whole file again",
       [](const ServedFile& f, const std::string&) -> Steps {
         uint64_t sent = 0;
         return RangedServer::answer(f, "GET /x HTTP/1.1\r\n", RangedServer::whole(), sent);
       },
       body, "", kOnlyTheComponent, once},
      {"a new version under the same name",
       [&](const ServedFile&, const std::string& head) -> Steps {
         uint64_t sent = 0;
         return RangedServer::answer({other, "\"v2\""}, head, RangedServer::whole(), sent);
       },
       other, "", kOnlyTheComponent, once},
      {"a part that starts elsewhere",
       [&](const ServedFile&, const std::string&) {
         return part("bytes 1000-" + std::to_string(size - 1) + "/" + std::to_string(size),
                     body.substr(1000));
       },
       body, again + "GET ", kOnlyTheComponent, thenWhole},
      // The same name republished with other bytes, by a server that ignores If-Range and names
      // no validator: spliced onto what is held, it would make a file of neither build.
      {"a part of another build that names no validator",
       [&](const ServedFile&, const std::string& head) {
         uint64_t from = *testsupport::rangeStart(head);
         return part("bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                         std::to_string(size),
                     other.substr(from), "");
       },
       body, again + "GET ", kOnlyTheComponent, thenWhole},
      {"a part of a file of another length",
       [&](const ServedFile&, const std::string& head) {
         uint64_t from = *testsupport::rangeStart(head);
         return part("bytes " + std::to_string(from) + "-" + std::to_string(size) + "/" +
                         std::to_string(size + 1),
                     body.substr(from) + "!");
       },
       body, again + "GET ", kOnlyTheComponent, thenWhole},
      {"a multipart body",
       [&](const ServedFile&, const std::string& head) -> Steps {
         const uint64_t from = *testsupport::rangeStart(head);
         const std::string multipart =
             "--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
             std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size) +
             "\r\n\r\n" + body.substr(from) + "\r\n--B--\r\n";
         return std::vector<Step>{
             Step::send(testsupport::responseHead(
                            "HTTP/1.1 206 Partial Content",
                            {"Content-Type: multipart/byteranges; boundary=B", "ETag: \"v1\"",
                             "Content-Length: " + std::to_string(multipart.size())}) +
                        multipart),
             Step::closeNotify()};
       },
       body, again + "GET ", kOnlyTheComponent, thenWhole},
      {"a start past the end (416)",
       [](const ServedFile&, const std::string&) -> Steps {
         return std::vector<Step>{Step::send(testsupport::responseHead(
             "HTTP/1.1 416 Range Not Satisfiable", {"Content-Length: 0"}))};
       },
       body, again + "server returned: 416 Range Not Satisfiable\n", kOnlyTheComponent, thenWhole},
      {"not found any more (kept for a later run)",
       [](const ServedFile&, const std::string&) -> Steps {
         return std::vector<Step>{Step::send(
             testsupport::responseHead("HTTP/1.1 404 Not Found", {"Content-Length: 0"}))};
       },
       "", failed + "server returned: 404 Not Found; component binaudio\n", kComponentAndPartial,
       once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    writeFile(dir / "binaudio.exe", kOldContent, 0700);
    RangedServer server({body, "\"v1\""});
    server.plan({RangedServer::cutAt(size * 45 / 100)});
    server.lie([&](const ServedFile& f, const std::string& head) -> Steps {
      if (!testsupport::rangeStart(head)) return std::nullopt;
      return c.liar(f, head);
    });

    Replaced r = replaceFrom(dir, server.url(kBinaudioPath));

    // One request for the rest; nothing of what was refused is asked for again.
    EXPECT_EQ(rangesAsked(server), c.ranges);
    EXPECT_EQ(r.replaced, !c.installed.empty());
    EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") ==
                (c.installed.empty() ? kOldContent : c.installed));
    EXPECT_EQ(r.run.log.rfind(c.logged, 0), 0u) << r.run.log;
    EXPECT_EQ(std::count(r.run.log.begin(), r.run.log.end(), '\n'), c.logged.empty() ? 0 : 1)
        << r.run.log;
    EXPECT_EQ(folderNames(dir.path()), c.left);
  }
}

// The bytes that a run wrote survive it: the next run asks for the rest only, when the server
// confirms the file's validator, and checks the whole file as any download.
TEST(ResumableJobs, TheNextRunGoesOnWithWhatAnEndedRunKept) {
  using testsupport::RangedServer;
  const std::string body = testsupport::patternBytes(5 * kBlock + 4321);
  const uint64_t size = body.size();
  testsupport::ScratchDir dir;
  writeFile(dir / "binaudio.exe", kOldContent, 0700);
  RangedServer server({body, "\"v1\""});
  // Cut at 60 %, with no try left in that run.
  server.plan({RangedServer::cutAt(size * 6 / 10)});
  Replaced first = replaceFrom(dir, server.url(kBinaudioPath), {});
  EXPECT_FALSE(first.replaced);
  EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == kOldContent);
  EXPECT_EQ(folderNames(dir.path()), kComponentAndPartial);
  EXPECT_EQ(first.run.log.rfind("<T>failed to download update of application, error: GET ", 0), 0u)
      << first.run.log;
  const uint64_t sentBefore = server.bodyBytesSent();

  Replaced next = replaceFrom(dir, server.url(kBinaudioPath));
  EXPECT_TRUE(next.replaced);
  EXPECT_EQ(next.run.log, "");
  EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == body);
  EXPECT_EQ(modeOf(dir / "binaudio.exe"), 0700u);
  EXPECT_EQ(folderNames(dir.path()), kOnlyTheComponent);
  // From the last whole block held, confirmed by the validator.
  const uint64_t kept = (size * 6 / 10) / kBlock * kBlock;
  EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"-", std::to_string(kept)}));
  EXPECT_EQ(testsupport::requestHeader(server.heads()[1], "If-Range"), "\"v1\"");
  EXPECT_EQ(server.bodyBytesSent() - sentBefore, size - kept);
  // The first bar starts from what is already there; the total is the whole file's length.
  ASSERT_FALSE(next.run.posts.empty());
  EXPECT_GT(next.run.posts.front().received, static_cast<double>(kept));
  EXPECT_EQ(next.run.posts.front().total, static_cast<double>(size));
  auto record = downloadRecord(next.run);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->writed_size, static_cast<double>(size));
}

// A kept partial that is not a part of the file now announced, or not what its run wrote, is not
// taken for one: the file is fetched again, whole or from the last block that holds.
TEST(ResumableJobs, WhatAnEndedRunKeptIsTakenOnlyWhenItHolds) {
  using testsupport::RangedServer;
  const std::string body = testsupport::patternBytes(3 * kBlock + 77);
  std::string other = body;
  for (size_t i = 0; i < other.size(); i += 1000) other[i] ^= 0x21;
  const uint64_t size = body.size();
  struct Case {
    const char* what;
    std::function<void(const testsupport::ScratchDir&, RangedServer&)> between;
    std::string version;
    std::string rangeAsked;  // "-": the whole file
    std::string installed;
  };
  const Case cases[] = {
      {"as it was", [](const testsupport::ScratchDir&, RangedServer&) {}, "2.0",
       std::to_string(2 * kBlock), body},
      {"a new version of the file under the same name",
       [&](const testsupport::ScratchDir&, RangedServer& s) {
         s.serve({other, "\"v2\""});
       },
       "2.0", std::to_string(2 * kBlock), other},
      {"another version announced", [](const testsupport::ScratchDir&, RangedServer&) {}, "2.1",
       "-", body},
      {"longer than the file",
       [&](const testsupport::ScratchDir& d, RangedServer&) {
         fs::resize_file(d / "binaudio.exe.partial", size + 1);
       },
       "2.0", "-", body},
      {"cut short",
       [&](const testsupport::ScratchDir& d, RangedServer&) {
         fs::resize_file(d / "binaudio.exe.partial", kBlock + kBlock / 2);
       },
       "2.0", std::to_string(kBlock), body},
      {"a link to another file",
       [&](const testsupport::ScratchDir& d, RangedServer&) {
         fs::rename(d / "binaudio.exe.partial", d / "elsewhere");
         fs::create_symlink(d / "elsewhere", d / "binaudio.exe.partial");
       },
       "2.0", "-", body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    writeFile(dir / "binaudio.exe", kOldContent, 0700);
    RangedServer server({body, "\"v1\""});
    server.plan({RangedServer::cutAt(2 * kBlock + 100)});
    ASSERT_FALSE(replaceFrom(dir, server.url(kBinaudioPath), {}).replaced);
    c.between(dir, server);
    const std::string elsewhere = testsupport::readFile(dir / "elsewhere");

    Replaced next = replaceFrom(dir, server.url(kBinaudioPath), kShortWaits, c.version);

    EXPECT_TRUE(next.replaced) << next.run.log;
    EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == c.installed);
    ASSERT_EQ(server.heads().size(), 2u);
    EXPECT_EQ(rangesAsked(server)[1], c.rangeAsked);
    std::vector<std::string> left = kOnlyTheComponent;
    if (fs::exists(dir / "elsewhere")) {
      // What the link led to is untouched.
      left.push_back("elsewhere");
      EXPECT_TRUE(testsupport::readFile(dir / "elsewhere") == elsewhere);
    }
    EXPECT_EQ(folderNames(dir.path()), left);
  }
}

// A full disk while going on with a kept partial: the old file stays whole, what was written is
// kept, and a later run with room finishes the file.
TEST(ResumableJobs, AFullDiskWhileGoingOnKeepsTheOldFileAndWhatWasWritten) {
  using testsupport::RangedServer;
  const std::string body = testsupport::patternBytes(5 * kBlock + 5);
  testsupport::ScratchDir dir;
  writeFile(dir / "binaudio.exe", kOldContent, 0700);
  RangedServer server({body, "\"v1\""});
  server.plan({RangedServer::cutAt(2 * kBlock + 10)});
  ASSERT_FALSE(replaceFrom(dir, server.url(kBinaudioPath), {}).replaced);

  // Writes past 3.5 MiB fail as on a full disk (with the signal ignored).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 3 * kBlock + kBlock / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Replaced full = replaceFrom(dir, server.url(kBinaudioPath));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);

  EXPECT_FALSE(full.replaced);
  EXPECT_EQ(full.run.log.rfind("<T>Failed to write file updater, error: write "
                               "./binaudio.exe.partial: ",
                               0),
            0u)
      << full.run.log;
  EXPECT_EQ(std::count(full.run.log.begin(), full.run.log.end(), '\n'), 1) << full.run.log;
  EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == kOldContent);
  EXPECT_EQ(folderNames(dir.path()), kComponentAndPartial);
  // A write failure is not tried again.
  EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"-", std::to_string(2 * kBlock)}));

  Replaced roomy = replaceFrom(dir, server.url(kBinaudioPath));
  EXPECT_TRUE(roomy.replaced) << roomy.run.log;
  EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == body);
  EXPECT_EQ(folderNames(dir.path()), kOnlyTheComponent);
  // From the last whole block that the failed run wrote.
  EXPECT_EQ(rangesAsked(server).back(), std::to_string(3 * kBlock));
}

// On a real small file system, which keeps a twentieth of itself free: a file announced longer
// than the free space less that share is not written at all, with one line; a body without a
// length is written only while it leaves that share free, then stops and everything written goes,
// so that the drive is as the run found it (a body that fits the drive but not what stays free
// once filled it to its last byte).
TEST(ResumableJobs, AFullDriveIsLeftAsTheRunFoundIt) {
  using testsupport::RangedServer;
  using testsupport::ServedFile;
  using testsupport::Step;
  testsupport::SmallFileSystem drive(1024 * 1024);
  ASSERT_TRUE(drive.ready()) << drive.why();
  writeFile(drive / "binaudio.exe", kOldContent, 0700);
  const uint64_t room = drive.freeBytes();
  ASSERT_GT(room, 900u * 1024);
  ASSERT_LT(room, 1024u * 1024);
  const uint64_t kept = quill::keptFree(1024 * 1024);
  ASSERT_EQ(kept, 52428u);
  auto kib = [](uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    return std::string(text);
  };
  auto chunked = [](const std::string& body) {
    std::string framed;
    for (size_t at = 0; at < body.size(); at += 65536) {
      const std::string piece = body.substr(at, 65536);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      framed += size + piece + "\r\n";
    }
    return std::vector<Step>{
        Step::send(testsupport::responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) +
                   framed + "0\r\n\r\n"),
        Step::closeNotify()};
  };
  struct Case {
    const char* what;
    ServedFile file;
    bool chunked;
    std::string logged;
  };
  const uint64_t fitsTheDriveOnly = room - kept / 2;
  const std::string stopped =
      "<T>Failed to write file updater, error: write ./binaudio.exe: stopped before the drive has "
      "less than 51.2 KiB free; component binaudio\n";
  const Case cases[] = {
      {"announced longer than the free space",
       {testsupport::patternBytes(3 * kBlock), "\"v1\""},
       false,
       "<T>not enough space for binaudio: needs 3.0 MiB, " + kib(room) +
           " free, of which 51.2 KiB stays free\n"},
      {"announced to fit the drive, not what stays free",
       {testsupport::patternBytes(fitsTheDriveOnly), "\"v1\""},
       false,
       "<T>not enough space for binaudio: needs " + kib(fitsTheDriveOnly) + ", " + kib(room) +
           " free, of which 51.2 KiB stays free\n"},
      {"no length announced, longer than the drive",
       {testsupport::patternBytes(3 * kBlock)},
       true,
       stopped},
      {"no length announced, fits the drive, not what stays free",
       {testsupport::patternBytes(fitsTheDriveOnly)},
       true,
       stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangedServer server(c.file);
    if (c.chunked) {
      server.lie([&](const ServedFile& f, const std::string&) {
        return std::optional<std::vector<Step>>(chunked(f.body));
      });
    }

    Replaced r = replaceIn(drive.path(), server.url(kBinaudioPath), kShortWaits, "2.0", 30s);

    EXPECT_FALSE(r.replaced);
    EXPECT_EQ(r.run.log, c.logged);
    EXPECT_TRUE(testsupport::readFile(drive / "binaudio.exe") == kOldContent);
    EXPECT_EQ(folderNames(drive.path()), kOnlyTheComponent);
    EXPECT_EQ(drive.freeBytes(), room);
  }
}

// The updater killed outright during a download, then again while it goes on with what the first
// run kept: each start goes on from the last, the old file stays whole until the new one is
// complete and checked, and nothing is left once it is in place.
TEST(ResumableJobs, KilledWhileGoingOnThenFinishedByTheNextRun) {
  using testsupport::RangedServer;
  const std::string body = testsupport::patternBytes(6 * kBlock + 321);
  const uint64_t size = body.size();
  const uint64_t firstStall = 3 * kBlock + 200000;
  const uint64_t secondStall = 5 * kBlock + 100;
  testsupport::ScratchDir dir;
  writeFile(dir / "binaudio.exe", kOldContent, 0700);
  RangedServer server({body, "\"v1\""});
  server.plan({RangedServer::stallAt(firstStall), RangedServer::stallAt(secondStall)});
  auto start = [&] {
    return std::make_unique<testsupport::Child>(
        std::vector<std::string>{QUILLMERE_JOBRUNNER_FIXTURE},
        testsupport::ChildOptions{dir.path().string(),
                                  {{"JOBRUNNER_ORIGIN", server.url("")},
                                   {"JOBRUNNER_CA", testsupport::testPkiFile("ca.pem")},
                                   {"JOBRUNNER_COMPONENT", "binaudio"},
                                   {"JOBRUNNER_VERSION", "2.0"}}});
  };
  for (uint64_t stall : {firstStall, secondStall}) {
    SCOPED_TRACE(stall);
    auto job = start();
    // What had arrived is written once the record shows it (taken by the loop, or drawn from the
    // record it holds: progress is offered, so the loop takes a record once and then reads it).
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          const std::string out = job->out();
          const std::string size = std::to_string(stall) + "\n";
          return out.find("post " + size) != std::string::npos ||
                 out.find("drawn " + size) != std::string::npos;
        },
        30s))
        << job->out() << job->err();
    job->signal(SIGKILL);
    EXPECT_EQ(job->wait().signal, SIGKILL);
    EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == kOldContent);
    EXPECT_EQ(folderNames(dir.path()), kComponentAndPartial);
  }
  auto last = start();
  testsupport::ChildExit exit = last->wait(60s);
  ASSERT_TRUE(exit.exited) << exit.out;
  EXPECT_NE(exit.out.find("completions 1 running 1\n"), std::string::npos) << exit.out;
  EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == body);
  EXPECT_EQ(folderNames(dir.path()), kOnlyTheComponent);
  EXPECT_EQ(rangesAsked(server),
            (std::vector<std::string>{"-", std::to_string(firstStall / kBlock * kBlock),
                                      std::to_string(secondStall / kBlock * kBlock)}));
  // Nothing fetched twice but the blocks that a killed run had not finished.
  EXPECT_LE(server.bodyBytesSent(), size + 2 * kBlock);
}

// With a release key, the signature covers the whole file: the bytes that an earlier run kept are
// hashed again with the rest, and a file that starts over is hashed from its first byte.
TEST(SignedJobs, AResumedFileIsCheckedOverAllItsBytes) {
  using testsupport::RangedServer;
  Signer signer;
  const std::string body = testsupport::patternBytes(4 * kBlock + 1234);
  std::string other = body;
  for (size_t i = 0; i < other.size(); i += 999) other[i] ^= 0x33;
  const uint64_t size = body.size();
  const std::string sigPath = kBinaudioPath + ".sig";
  quill::HttpsClient client(testsupport::testClientOptions(1s));
  auto runSigned = [&](const testsupport::ScratchDir& dir, const RangedServer& server,
                       const std::vector<std::chrono::milliseconds>& waits) {
    testsupport::WorkingFolder cwd(dir.path());
    return runJob([&] {
      quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.url(""),
                              signer.key.publicKey(), waits, false, 42);
    });
  };
  // The signature file of the file served comes from the same server.
  auto serving = [&](const std::string& file, const std::string& etag) {
    auto server = std::make_unique<RangedServer>(testsupport::ServedFile{file, etag});
    server->lie([&](const testsupport::ServedFile& served,
                    const std::string& head) -> std::optional<std::vector<testsupport::Step>> {
      if (head.find(" " + sigPath + " ") == std::string::npos) return std::nullopt;
      const std::string signature = signer.signatureFile("binaudio", "2.0", served.body);
      return std::vector<testsupport::Step>{
          testsupport::Step::send(
              testsupport::responseHead("HTTP/1.1 200 OK",
                                        {"Content-Length: " + std::to_string(signature.size())}) +
              signature),
          testsupport::Step::closeNotify()};
    });
    return server;
  };

  // A first run cut at 80 %, with no try left: three blocks kept.
  testsupport::ScratchDir first;
  writeFile(first / "binaudio.exe", kOldContent, 0700);
  auto server = serving(body, "\"v1\"");
  server->plan({RangedServer::whole(), RangedServer::cutAt(size * 8 / 10)});
  JobRun cut = runSigned(first, *server, {});
  EXPECT_EQ(cut.log.rfind("<T>failed to download update of application, error: GET ", 0), 0u)
      << cut.log;
  ASSERT_EQ(folderNames(first.path()), kComponentAndPartial);

  // The same kept bytes, altered on the disk along with their record: the record vouches for them,
  // the signature does not.
  testsupport::ScratchDir altered;
  testsupport::ScratchDir renewed;
  for (const std::string& name : kComponentAndPartial) {
    fs::copy_file(first / name, altered / name);
    fs::copy_file(first / name, renewed / name);
  }
  {
    std::string data = testsupport::readFile(altered / "binaudio.exe.partial");
    data[12345] ^= 1;
    std::string record = testsupport::readFile(altered / "binaudio.exe.partial.meta");
    auto header = quill::decodePartialHeader(record);
    ASSERT_TRUE(header.ok());
    quill::BlockCheck check(0);
    check.update(data.data(), kBlock);
    uint64_t value = check.finish();
    for (int i = 7; i >= 0; --i, value >>= 8) record[header.value.second + i] = char(value & 0xff);
    writeFile(altered / "binaudio.exe.partial", data, 0600);
    writeFile(altered / "binaudio.exe.partial.meta", record, 0600);
  }

  struct Case {
    const char* what;
    const testsupport::ScratchDir& dir;
    std::string logged;  // empty: installed
  };
  const Case cases[] = {
      {"as kept", first, ""},
      {"altered", altered, "<T>failed to verify signature of binaudio, error: "},
  };
  // Where the run's first request for the component began (the signature's are left aside): a
  // transfer cut later in the run (a slow machine, a sanitizer) goes on from where it was cut.
  auto firstComponentStart = [&](size_t headsBefore) -> std::optional<uint64_t> {
    const std::vector<std::string> heads = server->heads();
    for (size_t i = headsBefore; i < heads.size(); ++i) {
      if (heads[i].find(" " + sigPath + " ") == std::string::npos) {
        return testsupport::rangeStart(heads[i]);
      }
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->plan({});
    const size_t headsBefore = server->heads().size();
    JobRun next = runSigned(c.dir, *server, kShortWaits);
    EXPECT_EQ(next.log.rfind(c.logged, 0), 0u) << next.log;
    EXPECT_EQ(std::count(next.log.begin(), next.log.end(), '\n'), c.logged.empty() ? 0 : 1);
    EXPECT_TRUE(testsupport::readFile(c.dir / "binaudio.exe") ==
                (c.logged.empty() ? body : kOldContent));
    EXPECT_EQ(folderNames(c.dir.path()), c.logged.empty() ? kComponentAndState : kOnlyTheComponent);
    EXPECT_EQ(firstComponentStart(headsBefore), 3 * kBlock);
    expectOneCompletionAfterThePause(next);
  }

  // A new file under the same name between the runs: the server answers the request for the rest
  // with the whole new file, which is hashed from its first byte, not after the kept bytes.
  server->serve({other, "\"v2\""});
  const size_t headsBefore = server->heads().size();
  JobRun next = runSigned(renewed, *server, kShortWaits);
  EXPECT_EQ(next.log, "");
  EXPECT_TRUE(testsupport::readFile(renewed / "binaudio.exe") == other);
  EXPECT_EQ(folderNames(renewed.path()), kComponentAndState);
  EXPECT_EQ(firstComponentStart(headsBefore), 3 * kBlock);
}

}  // namespace
