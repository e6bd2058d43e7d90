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
  quill::logln("VERSIONS \n", "{1 2}");
  std::string out = capture.text();
  std::string stripped = std::regex_replace(out, kStamp, "<T>");
  EXPECT_EQ(stripped,
            "<T>Impossible d'initialiser SDL_ttf : \n"
            "<T>no break x y\n"
            "<T>Failed to get latest, error:  boom\n"
            "<T>VERSIONS \n {1 2}\n");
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
}

}  // namespace
