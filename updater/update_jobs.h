#pragma once
// Replacing one component file with the server's copy.

#include <string>

#include "components.h"

namespace quill {

// Downloads the address and puts the bytes in place of the file at path; the outcome goes to the
// log and the download record only.
void updateFile(const std::string& path, const std::string& url);

void updateUpdater();
void updateBinasset4k();
void updateBinassetHigh();
void updateBinassetLow();
void updateBinaudio();
void updateApplication();

// The job of a component, as the sequencer starts it.
void runUpdateJob(Component c);

}  // namespace quill
