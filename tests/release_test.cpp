// The one reader of a release folder: its rules for versions.json held against the updater's own
// decoder, and the same verdict, with the same message, from every program that reads a release
// (quillmere-dist serving it, its publish command, quillmere-sign).

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "command_line.h"
#include "dist_release.h"
#include "dist_server.h"
#include "release.h"
#include "stderr_capture.h"
#include "test_server.h"
#include "tls_connection.h"
#include "update/version_client.h"

namespace {

using namespace quilldist;
using testsupport::writeFile;

// Each key has a value of its own, so a text that ended up under the wrong key would show when
// records are compared.
const std::string kGood = R"({"U":"1","A":"2","Ba":"3","Ba4":"4","BaH":"5","BaL":"6"})";

// A versions.json text and the verdict expected of it. The reason is searched for as a substring,
// so a case quotes just the telling part of a message.
struct Case {
  const char* what;
  std::string text;
  const char* reason;  // empty: accepted
  // Run through the three programs too: the rules on which they once disagreed.
  bool everywhere = false;
};

// Each rule the release is held to beyond the updater's decoder, and texts both take.
std::vector<Case> cases() {
  // The other five keys, from the comma on. A case writes its own opening with "U" and appends
  // this, so the fault lies in what it wrote. The trailing comma case takes substr(1, size - 2),
  // which drops the leading comma and the closing brace so that ",}" can follow. In the size case
  // the 65536 letters fill 64 KiB by themselves, and the rest pushes the text over.
  const std::string tail = R"(,"A":"2","Ba":"3","Ba4":"4","BaH":"5","BaL":"6"})";
  return {
      {"the six keys", kGood, "", true},
      {"whitespace, any order, escapes",
       " {\n\"BaL\" : \"6\", \"U\":\"1\\u00e9\\n2\",\"A\":\"\\ud83d\\ude00\",\"Ba\":\"3\\\"\","
       "\"Ba4\":\"\\/4\",\"BaH\":\"\\u0000\"}\r\n",
       ""},
      {"raw UTF-8 and a NUL escape", "{\"U\":\"\xc3\xa9t\xc3\xa9\\u0000x\"" + tail, ""},
      {"a byte order mark", "\xEF\xBB\xBF" + kGood, "begins with a byte order mark", true},
      {"a byte that is not UTF-8", "{\"U\":\"1\xff\"" + tail, "not valid UTF-8: byte 0xFF", true},
      {"an overlong form", "{\"U\":\"\xc0\xaf\"" + tail, "not valid UTF-8: byte 0xC0"},
      {"a surrogate written in UTF-8", "{\"U\":\"\xed\xa0\x80\"" + tail,
       "not valid UTF-8: byte 0xED"},
      {"a lone high surrogate", R"({"U":"\ud800")" + tail, "a lone surrogate", true},
      {"a lone low surrogate", R"({"U":"x\udc00y")" + tail, "a lone surrogate"},
      {"a key in another letter case", R"({"u":"1")" + tail,
       "unknown key \"u\" (it differs from \"U\" only in letter case", true},
      {"a case variant beside the key", R"({"U":"1","ba4":"9")" + tail, "unknown key \"ba4\"",
       true},
      {"a key twice", R"({"U":"1","U":"1")" + tail, "key \"U\" given twice", true},
      {"another key", R"({"U":"1","Z":"1")" + tail, "unknown key \"Z\""},
      {"a missing key", R"({"U":"1","A":"2","Ba":"3","Ba4":"4","BaH":"5"})", "missing key \"BaL\""},
      {"a number", R"({"U":1)" + tail, "\"U\" is not a string"},
      {"null", R"({"U":null)" + tail, "\"U\" is not a string"},
      {"an object", R"({"U":{})" + tail, "\"U\" is not a string"},
      {"an empty text", R"({"U":"")" + tail, "\"U\" is empty"},
      {"a text ending in a line break", R"({"U":"1\r")" + tail, "\"U\" ends in a line break"},
      {"a top-level null", "null", "not a JSON object"},
      {"a top-level array", "[" + kGood + "]", "not a JSON object"},
      {"something after the object", kGood + " {}", "not valid JSON"},
      {"a comment", "/* release 4 */" + kGood, "not valid JSON"},
      {"a trailing comma", R"({"U":"1",)" + tail.substr(1, tail.size() - 2) + ",}",
       "not valid JSON"},
      {"over 64 KiB", R"({"U":")" + std::string(65536, 'a') + "\"" + tail, "larger than 64 KiB",
       true},
  };
}

// What the server may answer is what the updater accepts: whatever the release reader takes, the
// updater's decoder reads the same six texts from the file and from the answer written from it.
TEST(ReleaseRules, WhatTheReaderTakesTheUpdaterReadsAlike) {
  // The two limits are separate constants. If the reader's grew alone, it would take files that
  // the updater then refuses for their size.
  static_assert(kMaxVersionsFileSize == quill::kMaxVersionsAnswer);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    auto read = checkVersionsText(c.text);
    if (c.reason[0] != '\0') {
      const ReleaseProblem* problem = problemOf(read);
      ASSERT_NE(problem, nullptr);
      EXPECT_EQ(problem->file, "versions.json");
      EXPECT_NE(problem->reason.find(c.reason), std::string::npos) << problem->reason;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, that is, when the pointer
    // is not null.
    ASSERT_EQ(problemOf(read), nullptr) << problemOf(read)->text();
    const ReleaseVersions& versions = std::get<ReleaseVersions>(read);
    auto fromFile = quill::parseVersions(c.text);
    auto fromAnswer = quill::parseVersions(versions.answer);
    ASSERT_TRUE(fromFile.ok()) << *fromFile.error;
    ASSERT_TRUE(fromAnswer.ok()) << *fromAnswer.error;
    EXPECT_EQ(fromFile.value, versions.record);
    EXPECT_EQ(fromAnswer.value, versions.record);
    // Since the answer is no longer than the file, a file within the size limit cannot yield an
    // answer beyond it.
    EXPECT_LE(versions.answer.size(), c.text.size());
  }
  // The texts are the record's, escapes decoded.
  auto escaped = checkVersionsText(cases()[1].text);
  // Index 1 is the case with whitespace and escapes, so reordering the rows of cases() breaks the
  // checks below.
  ASSERT_EQ(problemOf(escaped), nullptr);
  const auto& record = std::get<ReleaseVersions>(escaped).record;
  EXPECT_EQ(record.Updater, "1\xc3\xa9\n2");
  EXPECT_EQ(record.Application, "\xf0\x9f\x98\x80");
  // Built by count, because a string made from the literal "\0" would be empty.
  EXPECT_EQ(record.Binasset_high, std::string(1, '\0'));
}

// quillmere-dist, publish and sign refuse the same release, each with the reader's one message.
TEST(ReleaseRules, EveryProgramRefusesTheSameReleaseWithTheSameMessage) {
  testsupport::ReleaseFolder release(4096);
  testsupport::ScratchDir work;
  auto keys = testsupport::run({QUILLMERE_SIGN_EXE, "keygen", "--out", work / "keys"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  // The server runs on a thread of this process, so its messages are caught here; publish and sign
  // are child processes with an err of their own.
  testsupport::StderrCapture log;
  Options o;
  o.port = 0;
  o.cert = testsupport::testPkiFile("server.pem");
  o.key = testsupport::testPkiFile("server.key");
  o.release = release.dir;
  DistServer server(o);
  // Port 0 lets the system choose a free port. Binding before the thread starts makes the chosen
  // number known to the requests below.
  auto port = server.bind();
  ASSERT_TRUE(port.ok()) << *port.error;
  std::thread serving([&] { server.serve(); });

  for (const Case& c : cases()) {
    if (!c.everywhere) continue;
    SCOPED_TRACE(c.what);
    // The server keeps running from case to case, so its answer has to follow the file as it is at
    // each request.
    writeFile(release.dir + "/versions.json", c.text);
    bool accepted = c.reason[0] == '\0';
    auto answer = testsupport::sendRaw(
        port.value,
        testsupport::rawRequest("POST", "/versions", testsupport::kVersionsRequestBody));
    auto published = testsupport::run({QUILLMERE_DIST_EXE, "publish", "--release", release.dir,
                                       "--out", work / "site", "--cert", o.cert, "--key", o.key});
    auto signedRelease =
        testsupport::run({QUILLMERE_SIGN_EXE, "sign", "--key", work / "keys/private.pem",
                          "--release", release.dir, "--number", "1"});
    if (accepted) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(published.status, 0) << published.err;
      EXPECT_EQ(signedRelease.status, 0) << signedRelease.err;
      continue;
    }
    // The expected message comes from the reader itself, so its wording can change without
    // touching this test.
    auto checked = checkVersionsText(c.text);
    const ReleaseProblem* problem = problemOf(checked);
    ASSERT_NE(problem, nullptr);
    std::string message = problem->text();
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(log.text().find("cannot answer /versions: " + message), std::string::npos);
    EXPECT_EQ(published.status, 1);
    EXPECT_NE(published.err.find("quillmere-dist publish: " + message), std::string::npos)
        << published.err;
    EXPECT_EQ(signedRelease.status, 1);
    // sign puts the release folder and a slash before the message, while the two quillmere-dist
    // outputs carry it bare.
    EXPECT_NE(signedRelease.err.find("quillmere-sign: " + release.dir + "/" + message),
              std::string::npos)
        << signedRelease.err;
  }
  // stop() has to come first, since join() waits for serve() to return.
  server.stop();
  serving.join();
}

}  // namespace
