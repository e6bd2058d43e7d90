#pragma once
// The update sequencer: one decision per tick, walking the components in a fixed order.

#include <cstdint>
#include <string>

#include "formats/components.h"

namespace quill {

// What the sequencer starts or calls. Production starts real tasks; tests observe the calls.
class Tasks {
 public:
  virtual ~Tasks() = default;
  // The local probe, on the calling (main) thread.
  virtual RespQuillmereVersions getVersions() = 0;
  // Background task: the version request (one message on versionsChan).
  virtual void startRespVersions() = 0;
  // Background task: the component's update job, with the version the server announced for it,
  // whether the release has chunk indexes that this program reads, and the release number the
  // server announced (0 for none), and the SHA-256 that it gave the component's file (empty for
  // none), which is where the job finds the bytes.
  virtual void startUpdateJob(Component c, const std::string& announcedVersion, bool chunkIndexes,
                              uint64_t release, const std::string& sha256) = 0;
  // Background task: the pause (one completion on progressChan).
  virtual void startDelayNext() = 0;
  // Starts the game; the result is not looked at.
  virtual void startGame() = 0;
  // Whether this copy was started by the updater's own restart.
  virtual bool isRestartedCopy() = 0;
};

// Real tasks on detached threads.
Tasks& productionTasks();

// Called once per tick with the loop's state.
void gestion(int64_t& step, bool& busy, RespQuillmereVersions& localVersions,
             const RespQuillmereVersions& remoteVersions, Tasks& tasks);

// Body of the pause task: 2.5 s, then one completion on progressChan.
void delayNext();

}  // namespace quill
