#pragma once
// A Tasks that records what the sequencer and the loop start instead of starting it.

#include <string>
#include <vector>

#include "app/sequencer.h"
#include "formats/components.h"

namespace testsupport {

class RecordingTasks : public quill::Tasks {
 public:
  quill::RespQuillmereVersions probed;  // what getVersions returns
  bool restartedCopy = false;
  std::vector<std::string> calls;  // "getVersions", "respVersions", "job:<name>", "delay", "game"
  std::vector<std::string> announced;  // the version given to each job started
  std::vector<bool> chunkIndexes;      // whether each job started was told of chunk indexes
  std::vector<uint64_t> releases;      // the release number given to each job started
  std::vector<std::string> digests;    // the SHA-256 of its file given to each job started

  quill::RespQuillmereVersions getVersions() override {
    calls.push_back("getVersions");
    return probed;
  }
  void startRespVersions() override { calls.push_back("respVersions"); }
  void startUpdateJob(quill::Component c, const std::string& announcedVersion,
                      bool withChunkIndexes, uint64_t release, const std::string& sha256) override {
    calls.push_back(std::string("job:") + quill::componentInfo(c).name);
    announced.push_back(announcedVersion);
    chunkIndexes.push_back(withChunkIndexes);
    releases.push_back(release);
    digests.push_back(sha256);
  }
  void startDelayNext() override { calls.push_back("delay"); }
  void startGame() override { calls.push_back("game"); }
  bool isRestartedCopy() override { return restartedCopy; }
};

}  // namespace testsupport
