#include "app/sequencer.h"

#include <chrono>
#include <thread>

#include "app/state.h"
#include "base/log.h"
#include "config.h"
#include "formats/chunk_index.h"
#include "update/chunk_update.h"
#include "update/download.h"
#include "update/launch.h"
#include "update/partial.h"
#include "update/probe.h"
#include "update/update_jobs.h"
#include "update/version_client.h"

namespace quill {
namespace {

struct StepInfo {
  Component component;
  const char* statusWhenDifferent;
};

// Steps 1 to 6, in the order the components are compared.
constexpr StepInfo kSteps[] = {
    {Component::Updater, "updating updater, this will be restart"},
    {Component::Binasset4k, "updating assets"},
    {Component::BinassetHigh, "updating assets"},
    {Component::BinassetLow, "updating assets"},
    {Component::Binaudio, "updating audio"},
    {Component::Application, "updating application"},
};

class ProductionTasks final : public Tasks {
 public:
  RespQuillmereVersions getVersions() override { return quill::getVersions(); }
  void startRespVersions() override { std::thread(getRespVersions).detach(); }
  void startUpdateJob(Component c, const std::string& announcedVersion, bool chunkIndexes,
                      uint64_t release, const std::string& sha256) override {
    std::thread([job = updateJobOf(c), announcedVersion, chunkIndexes, release, sha256] {
      job(announcedVersion, chunkIndexes, release, sha256);
    }).detach();
  }
  void startDelayNext() override { std::thread(delayNext).detach(); }
  void startGame() override { (void)startProcess("application", {}); }
  bool isRestartedCopy() override { return quill::isRestartedCopy(); }
};

}  // namespace

Tasks& productionTasks() {
  static auto* tasks = new ProductionTasks;
  return *tasks;
}

void gestion(int64_t& step, bool& busy, RespQuillmereVersions& localVersions,
             const RespQuillmereVersions& remoteVersions, Tasks& tasks) {
  if (busy) return;

  if (step == 0) {
    localVersions = tasks.getVersions();
    // Two lines: "VERSIONS " with its trailing space, then a space and the record.
    logf("VERSIONS \n %v\n", toText(localVersions));
    busy = true;
    tasks.startRespVersions();
    return;
  }

  if (step >= 1 && step <= 6) {
    const StepInfo& info = kSteps[step - 1];
    const ComponentInfo& component = componentInfo(info.component);
    const std::string& local = localVersions.*component.field;
    const std::string& remote = remoteVersions.*component.field;
    bool differs = local != remote;
    if (differs && info.component == Component::Updater && tasks.isRestartedCopy()) {
      // This copy was started by replacing the updater and still differs: the server's release
      // does not match the updater it serves. Replacing it again would restart forever.
      logf(
          "updater version %v still differs from the server's %v after a restart; not updating "
          "it again in this run\n",
          local, remote);
      differs = false;
    }
    busy = true;
    if (differs) {
      statusText = info.statusWhenDifferent;
      tasks.startUpdateJob(
          info.component, remote, remoteVersions.chunks == kChunkIndexVersion,
          remoteVersions.release,
          remoteVersions.sha256[static_cast<size_t>(&component - kComponents.data())]);
    } else {
      // What an earlier run kept of another file (a partial download, a build from chunks): the one
      // announced is the one installed.
      dropPartial(localFile(info.component));
      dropChunkBuild(localFile(info.component));
      if (step == 6) statusText = "application will be start";
      tasks.startDelayNext();
    }
    return;
  }

  // After the last component, after a failed version request, or anything else: start the game
  // and end the run.
  tasks.startGame();
  running = false;
}

void delayNext() {
  std::this_thread::sleep_for(config::pause(std::chrono::nanoseconds(2'500'000'000)));
  progressChan.send(makeCompletionRecord());
}

}  // namespace quill
