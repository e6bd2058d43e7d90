#include "game_folder.h"

#include "child.h"
#include "dist_release.h"

namespace testsupport {

namespace fs = std::filesystem;

std::string componentScript(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"--version\" ]; then printf '%s\\n' '" +
         version +
         "'; exit 0; fi\n"
         "echo \"started $*\" >> \"$(dirname \"$0\")/game-started\"\n";
}

void makeGameFolder(const fs::path& folder) {
  fs::create_directory(folder / "font");
  fs::copy_file(std::string(QUILLMERE_BUILD_DIR) + "/font/Uroob-Regular_modified.ttf",
                folder / "font/Uroob-Regular_modified.ttf");
  fs::copy_file(QUILLMERE_UPDATER_EXE, folder / "updater.exe");
  for (int i = 1; i < 6; ++i) {
    std::string name = kComponents[i];
    writeFile(folder / (name + ".exe"), componentScript(name + "-1"), 0755);
  }
}

}  // namespace testsupport
