/*
 * Turns the byte counts a caller reports into progress text on a stream. The caller gives the
 * totals with plan, then for each pass calls begin, advance as bytes are done, and end. On a
 * terminal begin and advance redraw one line, held back by the time of the last draw; in Lines
 * mode only end writes. The counters of the whole work run on across files, so the rate and the
 * time left are not those of the current file. Nothing is locked, so calls must not overlap.
 */
#include "file_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace quilldist {

namespace {

using namespace std::chrono_literals;

// Often enough to see it move, seldom enough that drawing costs nothing beside the reading.
constexpr auto kRedrawEvery = 200ms;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string format(const char* pattern, double a, double b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// "12s", "3m05s", "2h10m".
std::string shortSeconds(double s) {
  // Rounded before the unit is chosen: 59.6 becomes 60 and prints as 1m00s, not 60s.
  auto whole = static_cast<unsigned long long>(s + 0.5);
  char text[32];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%llus", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%llum%02llus", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lluh%02llum", whole / 3600, whole % 3600 / 60);
  }
  return text;
}

}  // namespace

std::string humanBytes(double bytes) {
  if (bytes < 1024) return format("%.0f bytes", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  bytes /= 1024;
  // TiB is the last unit, so larger values just grow there. 1610612736 bytes go 1572864, 1536, 1.5
  // and print as 1.5 GiB.
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  return format("%.1f ", bytes) + units[unit];
}

FileProgress::Mode FileProgress::modeFor(std::FILE* out, bool quiet) {
  if (quiet) return Mode::Quiet;
  return ::isatty(::fileno(out)) != 0 ? Mode::Terminal : Mode::Lines;
}

FileProgress::FileProgress(std::FILE* out, Mode mode, Clock clock)
    : out_(out), mode_(mode), clock_(std::move(clock)) {
  winsize size{};
  // A width of 0 or 1 leaves the default, since draw cuts a line to one column less.
  if (mode_ == Mode::Terminal && ::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 &&
      size.ws_col > 1) {
    columns_ = size.ws_col;
  }
}

void FileProgress::plan(size_t passes, uint64_t bytes) {
  passes_ = passes;
  bytes_ = bytes;
  passesDone_ = 0;
  bytesDone_ = 0;
  start_ = clock_();
}

void FileProgress::begin(Pass pass, const std::string& name, uint64_t size) {
  pass_ = pass;
  name_ = name;
  size_ = size;
  fileDone_ = 0;
  fileStart_ = clock_();
  if (mode_ == Mode::Terminal && (!drawn_ || fileStart_ - lastDraw_ >= kRedrawEvery)) {
    draw(fileStart_);
  }
}

void FileProgress::advance(uint64_t bytes) {
  // Counted in every mode, since end needs the total for what remains.
  fileDone_ += bytes;
  bytesDone_ += bytes;
  if (mode_ != Mode::Terminal) return;
  TimePoint now = clock_();
  if (now - lastDraw_ >= kRedrawEvery) draw(now);
}

void FileProgress::end() {
  ++passesDone_;
  if (mode_ != Mode::Lines) return;
  const double took = seconds(clock_() - fileStart_);
  std::string line = std::string(pass_.done) + " " + name_ + ": " + humanBytes(double(size_));
  // A pass this short gives no useful rate, and a time of zero would divide by zero.
  if (took >= 0.01) {
    line += " in " + format("%.1f s", took) + " (" + humanBytes(double(size_) / took) + "/s)";
  }
  line += "; " + std::to_string(passesDone_) + " of " + std::to_string(passes_) + " done";
  // The comparison guards the unsigned subtraction, which would wrap if more was read than
  // planned.
  if (bytes_ > bytesDone_) line += ", " + humanBytes(double(bytes_ - bytesDone_)) + " to go";
  write(line + "\n");
}

void FileProgress::finish() {
  // Makes a second call harmless, such as the destructor's after an explicit one.
  if (!drawn_) return;
  write("\r\033[K");
  drawn_ = false;
}

void FileProgress::draw(TimePoint now) {
  // "copying binasset_4k.exe 512.0 MiB/1.0 GiB, 230.5 MiB/s, 2.5 GiB left, 11s": kept short, as
  // most terminals are 80 columns wide.
  std::string line = std::string(pass_.doing) + " " + name_ + " " + humanBytes(double(fileDone_)) +
                     "/" + humanBytes(double(size_));
  const double elapsed = seconds(now - start_);
  // The average since plan. With 300 MiB done in 2 s it is 150 MiB/s, so 600 MiB left show as 4s.
  // Before 0.2 s it is 0, which leaves out the time too.
  const double rate = elapsed >= 0.2 ? double(bytesDone_) / elapsed : 0;
  if (rate > 0) line += ", " + humanBytes(rate) + "/s";
  if (bytes_ > bytesDone_) {
    line += ", " + humanBytes(double(bytes_ - bytesDone_)) + " left";
    if (rate > 0) line += ", " + shortSeconds(double(bytes_ - bytesDone_) / rate);
  }
  // A line longer than the terminal would wrap, and the next draw would start on its last row.
  if (line.size() >= columns_) line.resize(columns_ - 1);
  // The erase after the text removes the tail of a longer line drawn before.
  write("\r" + line + "\033[K");
  drawn_ = true;
  lastDraw_ = now;
}

void FileProgress::write(const std::string& text) {
  std::fputs(text.c_str(), out_);
  // A redrawn line has no newline, so a buffering stream could hold it back.
  std::fflush(out_);
}

}  // namespace quilldist
