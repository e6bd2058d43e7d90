/*
 * Runs the relay as a child process that reports back through two files in a scratch folder. The
 * constructor takes the port from one; stat() reads the other afresh on each call, as pairs of a
 * name and a number.
 */
#include "link_emulator.h"

#include <signal.h>

#include <sstream>

namespace testsupport {

LinkEmulator::LinkEmulator(int serverPort, LinkShape shape) {
  child_ = std::make_unique<Child>(std::vector<std::string>{
      QUILLMERE_LINKEMU_EXE, "--listen", "0", "--to", "127.0.0.1:" + std::to_string(serverPort),
      "--delay-ms", std::to_string(shape.oneWayDelayMs), "--rate-mbit",
      std::to_string(shape.rateMbit), "--stats", (scratch_ / "stats").string(), "--ready",
      (scratch_ / "ready").string()});
  // On a timeout the file is still empty and port_ stays 0, so ready() says false and nothing is
  // thrown.
  eventually([&] { return !readFile(scratch_ / "ready").empty(); }, std::chrono::seconds(10));
  std::string ready = readFile(scratch_ / "ready");
  if (!ready.empty()) port_ = std::stoi(ready);
}

LinkEmulator::~LinkEmulator() {
  child_->signal(SIGTERM);
  child_->wait(std::chrono::seconds(10));
}

std::string LinkEmulator::why() const {
  return "quillmere-linkemu did not start: " + child_->err();
}

uint64_t LinkEmulator::stat(const std::string& name) const {
  std::istringstream in(readFile(scratch_ / "stats"));
  std::string key;
  uint64_t value = 0;
  // A missing file or name also gives 0.
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return 0;
}

uint64_t LinkEmulator::accepts() const {
  return stat("accepts");
}
uint64_t LinkEmulator::downBytes() const {
  return stat("down_bytes");
}

}  // namespace testsupport
