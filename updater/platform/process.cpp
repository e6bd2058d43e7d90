// What a run of a child is on every system: its time bound, the cap on its captured output, and
// the texts of its failures. The system calls are the platform files' (detail::Child).

#include "platform/process.h"

#include <cstdio>

namespace quill {
namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%gs", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace

Result<std::string> runProcess(const ProcessSpec& spec,
                               std::optional<std::chrono::milliseconds> timeLimit) {
  std::optional<Clock::time_point> deadline;
  if (timeLimit) deadline = Clock::now() + *timeLimit;

  Result<detail::Child> start = detail::Child::start(spec);
  if (!start.ok()) return Result<std::string>::failure(*start.error);
  detail::Child& child = start.value;

  // One byte past the cap tells that the output is too long; nothing more is ever read.
  const size_t readLimit = kMaxCapturedOutput + 1;
  std::string captured;
  std::optional<std::string> failure;
  bool timedOut = false;
  while (child.outputOpen() || !child.exited()) {
    std::optional<std::chrono::milliseconds> bound;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      bound = left;
    }
    failure = child.wait(bound, captured, readLimit - captured.size());
    if (failure || captured.size() > kMaxCapturedOutput) break;
  }
  child.closeOutput(captured, readLimit - captured.size());
  const bool tooLong = captured.size() > kMaxCapturedOutput;
  if (tooLong) captured.resize(kMaxCapturedOutput);

  // Timed out, too talkative, or the wait failed: the child must not outlive its caller's interest.
  const bool killed = !child.exited() && child.kill();
  std::optional<std::string> exit = child.finish();
  if (!failure) {
    if (tooLong) {
      failure = "output of " + spec.path + " longer than " + std::to_string(kMaxCapturedOutput) +
                " bytes";
    } else if (exit) {
      failure = *exit;
      if (timedOut && killed) *failure += " (still running after " + seconds(*timeLimit) + ")";
    } else if (timedOut) {
      failure = "output of " + spec.path + " still open after " + seconds(*timeLimit);
    }
  }
  if (failure) return Result<std::string>{std::move(captured), std::move(failure)};
  return Result<std::string>::success(std::move(captured));
}

}  // namespace quill
