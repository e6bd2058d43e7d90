#include "update_jobs.h"

#include "download.h"
#include "state.h"

namespace quill {

// Placeholders until the update jobs land.
void updateFile(const std::string&, const std::string&) {}
void updateUpdater() {}
void updateBinasset4k() {}
void updateBinassetHigh() {}
void updateBinassetLow() {}
void updateBinaudio() {}
void updateApplication() {}
void runUpdateJob(Component) {
  progressChan.send(makeCompletionRecord());
}

}  // namespace quill
