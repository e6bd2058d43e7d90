#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "log_capture.h"

namespace {

using testsupport::LogCapture;

const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Log, LinesCarryDateAndTimeAndOneLineBreak) {
  LogCapture capture;
  quill::logf("Impossible d'initialiser SDL_ttf : %v\n", "");
  quill::logf("no break %v %s", "x", std::string("y"));
  quill::logln("Failed to get latest, error: ", "boom");
  quill::logf("VERSIONS \n %v\n", "{1 2}");
  std::string out = capture.text();
  std::string stripped = std::regex_replace(out, kStamp, "<T>");
  EXPECT_EQ(stripped,
            "<T>Impossible d'initialiser SDL_ttf : \n"
            "<T>no break x y\n"
            "<T>Failed to get latest, error:  boom\n"
            "<T>VERSIONS \n {1 2}\n");
}

TEST(Log, ValuesFromOutsideCannotBreakOrRewriteALine) {
  LogCapture capture;
  // A reason phrase that would erase the line on a terminal and fake a success on a new one.
  quill::logln("failed to download update of application, error:",
               "server returned: 404 Gone\x1b[2K\rFAKE binaudio updated OK\n\a");
  // Tab and UTF-8 characters from U+00A0 on pass; the format's own line break stays.
  quill::logf("updater version %v differs from %v\n", "1.0\n",
              std::string("2\x7f\t\xc3\xa9\0x", 7));
  std::string stripped = std::regex_replace(capture.text(), kStamp, "<T>");
  EXPECT_EQ(stripped,
            "<T>failed to download update of application, error: server returned: 404 "
            "Gone\\x1b[2K\\x0dFAKE binaudio updated OK\\x0a\\x07\n"
            "<T>updater version 1.0\\x0a differs from 2\\x7f\t\xc3\xa9\\x00x\n");
}

// C1 controls (U+0080 to U+009F) act on terminals too: U+009B, encoded C2 9B, starts an escape
// sequence as ESC [ does. In UTF-8 they are escaped byte by byte; a lone byte of that range, no
// part of a UTF-8 character, is one to a terminal that reads single bytes.
TEST(Log, C1ControlsAreEscapedLikeTheOthers) {
  struct Case {
    const char* what;
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"CSI in UTF-8",
       "a\xc2\x9b"
       "2Kb",
       "a\\xc2\\x9b2Kb"},
      {"first and last C1", "\xc2\x80|\xc2\x9f", "\\xc2\\x80|\\xc2\\x9f"},
      {"NBSP and Latin letters stay", "\xc2\xa0\xc2\xa9\xc3\x89t\xc3\xa9",
       "\xc2\xa0\xc2\xa9\xc3\x89t\xc3\xa9"},
      {"three- and four-byte characters stay", "\xe2\x82\xac \xf0\x9f\x8e\xae",
       "\xe2\x82\xac \xf0\x9f\x8e\xae"},
      {"lone CSI byte", "x\x9by", "x\\x9by"},
      {"a lead byte without its follower", "\xc2", "\xc2"},
      {"overlong ESC", "\xc0\x9b", "\xc0\\x9b"},
      {"cut three-byte character", "\xe2\x82", "\xe2\\x82"},
      {"lone bytes above 0x9F stay", "\xa0\xe9\xff", "\xa0\xe9\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quill::escapeControls(c.text), c.logged);
  }
  // And in a log line.
  LogCapture capture;
  quill::logln("Failed to get latest, error: ", std::string("x\xc2\x9b"
                                                            "31mFAKE"));
  EXPECT_EQ(std::regex_replace(capture.text(), kStamp, "<T>"),
            "<T>Failed to get latest, error:  x\\xc2\\x9b31mFAKE\n");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) quill::logln(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::string out = capture.text();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (a{100}|b{100}|c{100}|d{100})\n)");
  std::string rest = std::regex_replace(out, line, "");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 800);
}

TEST(Log, FatalLineEndsWithStatusOne) {
  EXPECT_EXIT(quill::fatalf("Failed to restart application: %v", "nope"),
              testing::ExitedWithCode(1), "Failed to restart application: nope");
  EXPECT_EXIT(quill::fatalf("Failed to restart application: %v", "a\rb"),
              testing::ExitedWithCode(1), "application: a\\\\x0db");
}

}  // namespace
