// Update jobs run on their own thread (or, for the updater's job, in a process of its own) and post
// to a receiving thread that stands in for the main loop.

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
#include "download.h"
#include "log_capture.h"
#include "proc_support.h"
#include "process.h"
#include "progress_recorder.h"
#include "scripted_tls_server.h"
#include "sign_core.h"
#include "signature.h"
#include "test_server.h"
#include "update_jobs.h"

namespace {

using namespace std::chrono_literals;
using quill::Component;
using testsupport::TestServer;
namespace fs = std::filesystem;

const std::string kBinaudioPath = "/distribution-windows/quillmere/binaudio.exe";
const std::string kOldContent = "old version\n";

void writeFile(const fs::path& file, const std::string& content, fs::perms perms) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::permissions(file, perms);
}

std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mode & 07777;
}

struct JobRun {
  std::vector<testsupport::SeenPost> posts;
  std::string log;
  std::chrono::steady_clock::time_point start;
};

// Runs a job on its own thread while a second thread takes its posts.
JobRun runJob(std::function<void()> job) {
  JobRun run;
  testsupport::LogCapture capture;
  {
    testsupport::ProgressRecorder recorder;
    run.start = std::chrono::steady_clock::now();
    std::thread task(job);
    task.join();
    run.posts = recorder.finish();
  }
  run.log = capture.lines();
  return run;
}

// The download's record (the one posted before the completion), or null.
std::shared_ptr<quill::VerifUpdate> downloadRecord(const JobRun& run) {
  for (const auto& post : run.posts) {
    if (!post.ended) return post.record;
  }
  return nullptr;
}

// Exactly one completion, the last post, after the pause.
void expectOneCompletionAfterThePause(const JobRun& run) {
  ASSERT_FALSE(run.posts.empty());
  EXPECT_EQ(std::count_if(run.posts.begin(), run.posts.end(), [](auto& p) { return p.ended; }), 1);
  const auto& last = run.posts.back();
  EXPECT_TRUE(last.ended);
  EXPECT_EQ(last.total, 0);
  EXPECT_EQ(last.received, 0);
  EXPECT_GE(last.at - run.start, 1500ms);
}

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

TEST(UpdateJobs, GoodDownloadReplacesTheFileThenOneCompletion) {
  testsupport::ScratchDir dir;
  testsupport::WorkingFolder cwd(dir.path());
  writeFile(dir / "binaudio.exe", kOldContent, fs::perms::owner_read | fs::perms::owner_write);
  const std::string payload = testsupport::patternBytes(100000);
  TestServer server;
  server.route("GET", kBinaudioPath, TestServer::reply(200, payload));
  quill::HttpsClient client(testsupport::testClientOptions());

  JobRun run = runJob([&] {
    quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(), std::nullopt);
  });

  EXPECT_EQ(run.log, "");
  EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == payload);
  EXPECT_EQ(modeOf(dir / "binaudio.exe"), 0700u);
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"binaudio.exe"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, kBinaudioPath);

  expectOneCompletionAfterThePause(run);
  EXPECT_GE(run.posts.size(), 2u);  // the download's record, then the completion
  auto record = downloadRecord(run);
  ASSERT_NE(record, nullptr);
  for (size_t i = 0; i + 1 < run.posts.size(); ++i) EXPECT_EQ(run.posts[i].record, record);
  EXPECT_EQ(record->total_size, 100000);
  EXPECT_EQ(record->received_size, 100000);
  EXPECT_EQ(record->writed_size, 100000);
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
      {"not found", TestServer::reply(404, "no"), "server returned: 404 Not Found\n"},
      {"cut connection", TestServer::replyCut(testsupport::patternBytes(100000), 60000),
       "GET " + server.url(kBinaudioPath) + ": "},
      {"an empty file", TestServer::reply(200, ""),
       "GET " + server.url(kBinaudioPath) +
           ": the server sent an empty file, which is no "
           "component\n"},
      {"no declared end, cut", nullptr, "GET " + cutOrigin + kBinaudioPath + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    testsupport::WorkingFolder cwd(dir.path());
    writeFile(dir / "binaudio.exe", kOldContent, fs::perms::owner_all);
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
         writeFile(dir / "binaudio.exe", kOldContent, fs::perms::owner_all);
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
         writeFile(dir / "binaudio.exe" / "inside", kOldContent, fs::perms::owner_all);
         return true;
       },
       [](const testsupport::ScratchDir&) {}, "rename ./binaudio.exe.part-", true},
      {"a folder closed to writing",
       [](const testsupport::ScratchDir& dir) {
         writeFile(dir / "binaudio.exe", kOldContent, fs::perms::owner_all);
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
  writeFile(dir / "binaudio.exe", kOldContent, fs::perms::owner_all);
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
       "the announced \"2.0\"; keeping the running one\n"},
      {"not a program", TestServer::reply(200, notAProgram), "1.0.0", "completions 1 running 1\n",
       kOldContent,
       "Failed to write file updater, error: the new updater did not answer --version ("},
      {"failed download", TestServer::reply(404), "1.0.0", "completions 1 running 1\n", kOldContent,
       "failed to download update of application, error: server returned: 404 Not Found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    fs::create_directory(dir / "work");
    writeFile(dir / "work" / "updater.exe", kOldContent, fs::perms::owner_all);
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
  writeFile(dir / "binaudio.exe", kOldContent, fs::perms::owner_all);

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

// A release key pair, and the signature file of a component's bytes under it.
struct Signer {
  quill::signing::PrivateKey key = quill::signing::PrivateKey::generate().value;

  std::string signatureFile(const std::string& name, const std::string& version,
                            const std::string& bytes) const {
    quill::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    auto signature = key.sign(name, version, hash.finish().value);
    EXPECT_TRUE(signature.ok());
    return quill::signatureText(signature.value) + "\n";
  }
  std::string pointHex() const {
    std::string hex;
    char byte[3];
    for (uint8_t b : key.publicKey().point) {
      std::snprintf(byte, sizeof byte, "%02x", b);
      hex += byte;
    }
    return hex;
  }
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
       "<T>failed to get signature of binaudio, error: server returned: 404 Not Found\n"},
      {"garbage", payload, std::string("not a signature\n"), mismatch},
      {"too long", payload, std::string(5000, 'A'),
       "<T>failed to get signature of binaudio, error: the signature file is longer than 1024 "
       "bytes\n"},
  };
  TestServer server;
  quill::HttpsClient client(testsupport::testClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    testsupport::WorkingFolder cwd(dir.path());
    writeFile(dir / "binaudio.exe", kOldContent, fs::perms::owner_all);
    server.route("GET", kBinaudioPath, TestServer::reply(200, c.body));
    server.route("GET", sigPath,
                 c.signature ? TestServer::reply(200, *c.signature) : TestServer::reply(404));
    server.clearRequests();

    JobRun run = runJob([&] {
      quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(),
                              signer.key.publicKey());
    });

    EXPECT_EQ(run.log.rfind(c.logged, 0), 0u) << run.log;
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), c.logged.empty() ? 0 : 1)
        << run.log;
    EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") ==
                (c.logged.empty() ? c.body : kOldContent));
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"binaudio.exe"});
    expectOneCompletionAfterThePause(run);
    // The signature first; without it the component itself is never fetched.
    auto seen = server.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, sigPath);
    EXPECT_EQ(seen.size(), c.logged.rfind("<T>failed to get", 0) == 0 ? 1u : 2u);
  }

  // Built without a key: no signature is asked for.
  testsupport::ScratchDir dir;
  testsupport::WorkingFolder cwd(dir.path());
  writeFile(dir / "binaudio.exe", kOldContent, fs::perms::owner_all);
  server.route("GET", kBinaudioPath, TestServer::reply(200, payload));
  server.clearRequests();
  JobRun run = runJob([&] {
    quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(), std::nullopt);
  });
  EXPECT_EQ(run.log, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, kBinaudioPath);
}

TEST(SignedJobs, AnUnsignedUpdaterIsNeverRun) {
  Signer signer;
  Signer stranger;
  TestServer server;
  testsupport::ScratchDir dir;
  fs::create_directory(dir / "work");
  writeFile(dir / "work" / "updater.exe", kOldContent, fs::perms::owner_all);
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
    spec.extraEnv = {
        {"JOBRUNNER_ORIGIN", server.origin()}, {"JOBRUNNER_CA", testsupport::testPkiFile("ca.pem")},
        {"JOBRUNNER_COMPONENT", "updater"},    {"JOBRUNNER_VERSION", "1.0.1"},
        {"JOBRUNNER_KEY", signer.pointHex()},  {"JOBRUNNER_REPORT", (dir / "report").string()}};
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
    EXPECT_EQ(folderNames(dir / "work"), std::vector<std::string>{"updater.exe"});
  }
}

}  // namespace
