#include "update_jobs.h"

#include <chrono>
#include <optional>
#include <thread>

#include "config.h"
#include "download.h"
#include "files.h"
#include "launch.h"
#include "log.h"
#include "state.h"

namespace quill {

namespace {
constexpr std::chrono::nanoseconds kPause(1'500'000'000);
}

std::string downloadUrl(const std::string& origin, Component c) {
  return origin + "/distribution-windows/quillmere/" + componentInfo(c).name + ".exe";
}

bool replaceFile(HttpsClient& client, const std::string& path, const std::string& url) {
  auto record = std::make_shared<VerifUpdate>();

  Result<ReplacementFile> created = ReplacementFile::create(path);
  std::optional<std::string> writeError = created.error;
  ReplacementFile& file = created.value;
  // After a failed write the rest of the body is still received and counted, as the download's
  // outcome and size are reported whatever became of the write.
  auto sink = [&](const char* data, size_t size) {
    if (writeError) return;
    Result<Unit> written = file.write(data, size);
    if (!written.ok()) {
      writeError = written.error;
      file.discard();
    }
  };

  Result<uint64_t> downloaded = downLoadExec(client, url, record, sink);
  if (!downloaded.ok()) {
    file.discard();
    logln("failed to download update of application, error:", *downloaded.error);
    return false;
  }
  if (!writeError) {
    Result<Unit> committed = file.commit();
    if (!committed.ok()) writeError = committed.error;
  }
  if (writeError) logln("Failed to write file updater, error:", *writeError);
  // The loop already holds the record and draws the new value at its next tick.
  record->writed_size = static_cast<double>(downloaded.value);
  return !writeError;
}

void updateFile(const std::string& path, const std::string& url) {
  replaceFile(sharedClient(), path, url);
}

void runUpdateJobFrom(Component c, HttpsClient& client, const std::string& origin) {
  bool replaced = replaceFile(client, localFile(c), downloadUrl(origin, c));
  // A restart without a new file would probe the same old version and try again for ever.
  if (c == Component::Updater && replaced) {
    restartApp();
    return;
  }
  std::this_thread::sleep_for(kPause);
  progressChan.send(makeCompletionRecord());
}

void runUpdateJob(Component c) {
  runUpdateJobFrom(c, sharedClient(), config::kDistributionOrigin);
}

void updateUpdater() {
  runUpdateJob(Component::Updater);
}
void updateBinasset4k() {
  runUpdateJob(Component::Binasset4k);
}
void updateBinassetHigh() {
  runUpdateJob(Component::BinassetHigh);
}
void updateBinassetLow() {
  runUpdateJob(Component::BinassetLow);
}
void updateBinaudio() {
  runUpdateJob(Component::Binaudio);
}
void updateApplication() {
  runUpdateJob(Component::Application);
}

}  // namespace quill
