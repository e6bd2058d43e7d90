#pragma once
// Replacing one component file with the server's copy.

#include <string>

#include "components.h"
#include "https_client.h"

namespace quill {

// Downloads the address and puts the bytes in place of the file at path; the outcome goes to the
// log and the download record only.
void updateFile(const std::string& path, const std::string& url);

// The same through a given client; true when the new file is in place. The body goes into a
// temporary file beside path as it arrives and replaces path in one step once complete, so a
// failure at any point leaves the old file whole.
bool replaceFile(HttpsClient& client, const std::string& path, const std::string& url);

// origin + "/distribution-windows/quillmere/" + name + ".exe"
std::string downloadUrl(const std::string& origin, Component c);

void updateUpdater();
void updateBinasset4k();
void updateBinassetHigh();
void updateBinassetLow();
void updateBinaudio();
void updateApplication();

// The job of a component, as the sequencer starts it.
void runUpdateJob(Component c);
// The same through a given client and origin. The updater's job restarts the program once its new
// file is in place; every other outcome, and every other job, ends with a 1.5 s pause and one
// completion on progressChan.
void runUpdateJobFrom(Component c, HttpsClient& client, const std::string& origin);

}  // namespace quill
