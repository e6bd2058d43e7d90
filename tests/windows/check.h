#pragma once
// A small self-checking test harness for the Windows test programs, which run under Wine and link
// no test framework. Each failed check prints where and why; main() returns finish(), which prints
// the closing "N passed, N failed" line.

#include <cstdio>
#include <sstream>
#include <string>

namespace wintest {

inline int& passedCount() {
  static int n = 0;
  return n;
}
inline int& failedCount() {
  static int n = 0;
  return n;
}

inline void record(bool ok, const char* file, int line, const std::string& what) {
  if (ok) {
    ++passedCount();
    return;
  }
  ++failedCount();
  std::printf("FAILED %s:%d: %s\n", file, line, what.c_str());
  std::fflush(stdout);
}

template <typename A, typename B>
void recordEqual(const A& a, const B& b, const char* as, const char* bs, const char* file,
                 int line) {
  bool ok = a == b;
  if (ok) {
    record(true, file, line, "");
    return;
  }
  std::ostringstream out;
  out << as << " == " << bs << "\n    left:  [" << a << "]\n    right: [" << b << "]";
  record(false, file, line, out.str());
}

inline int finish(const char* name) {
  std::printf("%s: %d passed, %d failed\n", name, passedCount(), failedCount());
  std::fflush(stdout);
  return failedCount() == 0 ? 0 : 1;
}

}  // namespace wintest

#define CHECK(cond) ::wintest::record((cond), __FILE__, __LINE__, #cond)
#define CHECK_MSG(cond, msg) \
  ::wintest::record((cond), __FILE__, __LINE__, std::string(#cond) + ": " + (msg))
#define CHECK_EQ(a, b) ::wintest::recordEqual((a), (b), #a, #b, __FILE__, __LINE__)
