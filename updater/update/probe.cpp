/*
 * Asks each component for its version by running it and capturing its standard output, one program
 * at a time. getVersions() calls getVersion(), which reports failures and leaves the run itself to
 * queryVersion().
 */
#include "update/probe.h"

#include <cstdio>

#include "platform/process.h"

namespace quill {

Result<std::string> queryVersion(const std::string& path, std::chrono::milliseconds timeLimit) {
  ProcessSpec spec;
  spec.path = path;
  // The first element is the program's own name, so "--version" is its only real argument.
  spec.args = {spec.path, "--version"};
  spec.in = Stream::Null;
  spec.out = Stream::Capture;
  spec.err = Stream::Null;
  Result<std::string> run = runProcess(spec, timeLimit);
  if (!run.ok()) return run;
  std::string text = std::move(run.value);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return Result<std::string>::success(std::move(text));
}

Result<std::string> getVersion(const std::string& file, std::chrono::milliseconds timeLimit) {
  Result<std::string> answer = queryVersion("./" + file, timeLimit);
  if (!answer.ok()) {
    std::string line = "Erreur lors de l'exécution de la commande: " + *answer.error + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // The process may end with _Exit, which would drop a buffered line.
    std::fflush(stdout);
    return Result<std::string>::failure("command execution failed for get version");
  }
  return answer;
}

RespQuillmereVersions getVersions(std::chrono::milliseconds timeLimit) {
  RespQuillmereVersions versions;
  for (const ComponentInfo& c : kComponents) {
    // c.field is a pointer to a member, so the table picks the field to fill. Each probe gets the
    // full timeLimit, so the waits can add up.
    versions.*c.field = getVersion(std::string(c.name) + ".exe", timeLimit).value;
  }
  return versions;
}

}  // namespace quill
