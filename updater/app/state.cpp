#include "app/state.h"

namespace quill {

std::atomic<bool> running{true};
std::string statusText = "verifing update";
int64_t windowWidth = 0;
int64_t windowHeight = 0;
const SDL_Color textColor{255, 255, 255, 255};
Canva* canva = nullptr;
Style style;

Hub& loopHub() {
  static Hub* hub = new Hub;
  return *hub;
}
ProgressChannel& progressChan = *new ProgressChannel(loopHub());
VersionsChannel& versionsChan = *new VersionsChannel(loopHub());

const std::string addrBindata;
const std::string addrController;

}  // namespace quill
