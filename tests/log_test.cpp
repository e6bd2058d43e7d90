#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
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
  // Tab and bytes from 0x80 on (UTF-8, or not) pass; the format's own line break stays.
  quill::logf("updater version %v differs from %v\n", "1.0\n",
              std::string("2\x7f\t\xc3\xa9\0x", 7));
  std::string stripped = std::regex_replace(capture.text(), kStamp, "<T>");
  EXPECT_EQ(stripped,
            "<T>failed to download update of application, error: server returned: 404 "
            "Gone\\x1b[2K\\x0dFAKE binaudio updated OK\\x0a\\x07\n"
            "<T>updater version 1.0\\x0a differs from 2\\x7f\t\xc3\xa9\\x00x\n");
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
