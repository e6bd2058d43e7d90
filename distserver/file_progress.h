#pragma once
// Progress of a command that reads or copies a release's files one after another, for the game
// maker who waits on it (a release of tens of GiB is minutes of work). On a terminal: one line,
// redrawn in place at most five times a second, with the file, its bytes done, the rate and what
// remains. Elsewhere (a log, a pipe): one plain line per file when it is done. Quiet: nothing.
// Shared by quillmere-dist and quillmere-sign; it needs nothing but the C library.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace quilldist {

class FileProgress {
 public:
  enum class Mode { Quiet, Lines, Terminal };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What is done to a file, as the line in progress and the line of a file done say it.
  struct Pass {
    const char* doing;
    const char* done;
  };
  static constexpr Pass kCopy{"copying", "copied"};
  static constexpr Pass kIndex{"indexing", "indexed"};
  static constexpr Pass kHash{"hashing", "hashed"};

  // Quiet when asked to be, Terminal when `out` is a terminal, Lines otherwise.
  static Mode modeFor(std::FILE* out, bool quiet);

  // A terminal's line is cut to its width, read here (80 columns when it cannot be).
  FileProgress(std::FILE* out, Mode mode, Clock clock = std::chrono::steady_clock::now);
  ~FileProgress() { finish(); }
  FileProgress(const FileProgress&) = delete;
  FileProgress& operator=(const FileProgress&) = delete;

  // The whole work, before the first file: the passes to come and their bytes.
  void plan(size_t passes, uint64_t bytes);
  // A pass over a file of `size` bytes begins.
  void begin(Pass pass, const std::string& name, uint64_t size);
  // `bytes` more of the current file are done.
  void advance(uint64_t bytes);
  // The current file is done.
  void end();
  // Clears the terminal's line; to be called before anything else is written there.
  void finish();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  void draw(TimePoint now);
  void write(const std::string& text);

  std::FILE* out_;
  Mode mode_;
  Clock clock_;
  size_t columns_ = 80;
  size_t passes_ = 0;
  uint64_t bytes_ = 0;
  size_t passesDone_ = 0;
  uint64_t bytesDone_ = 0;  // of the whole work, the current file's included
  TimePoint start_{};
  Pass pass_{};
  std::string name_;
  uint64_t size_ = 0;
  uint64_t fileDone_ = 0;
  TimePoint fileStart_{};
  bool drawn_ = false;  // a line is on the terminal
  TimePoint lastDraw_{};
};

// "512 bytes", "3.0 KiB", "1.5 GiB".
std::string humanBytes(double bytes);

}  // namespace quilldist
