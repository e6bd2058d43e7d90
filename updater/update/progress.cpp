/*
 * Defines the process-wide progress objects; both channels share loopHub(), whose local static
 * exists from its first call, whatever the initialisation order.
 */
#include "update/progress.h"

namespace quill {

std::shared_ptr<VerifUpdate> makeCompletionRecord() {
  auto record = std::make_shared<VerifUpdate>();
  record->ended = true;
  return record;
}

std::atomic<bool> running{true};

Hub& loopHub() {
  static Hub* hub = new Hub;
  return *hub;
}
ProgressChannel& progressChan = *new ProgressChannel(loopHub());
VersionsChannel& versionsChan = *new VersionsChannel(loopHub());

}  // namespace quill
