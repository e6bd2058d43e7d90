#pragma once
// A game folder for whole runs of the built updater: its font, the updater as updater.exe, and
// small components that answer the version probe.

#include <filesystem>
#include <string>

namespace testsupport {

// A component that answers "--version" with version, and, started otherwise (as the game is),
// notes each start and its arguments in game-started beside it.
std::string componentScript(const std::string& version);

// Fills folder: font/Uroob-Regular_modified.ttf, the built updater as updater.exe, and the five
// other components at version "<name>-1".
void makeGameFolder(const std::filesystem::path& folder);

}  // namespace testsupport
