#include "dist_release.h"

#include <sys/stat.h>

#include <random>

#include "child.h"
#include "formats/components.h"
#include "formats/signature.h"

namespace testsupport {

std::array<std::string, 6> contentDigestsOf(const std::map<std::string, std::string>& files) {
  std::array<std::string, 6> out;
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string& bytes = files.at(kComponents[i]);
    quill::Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    out[i] = quill::sha256Hex(sha.finish().value);
  }
  return out;
}

std::string withContentMember(const std::string& answer,
                              const std::map<std::string, std::string>& files) {
  const std::array<std::string, 6> digests = contentDigestsOf(files);
  std::string member = ",\"sha256\":{";
  for (size_t i = 0; i < digests.size(); ++i) {
    member += std::string(i == 0 ? "" : ",") + "\"" + quill::kComponents[i].jsonKey + "\":\"" +
              digests[i] + "\"";
  }
  return answer.substr(0, answer.size() - 1) + member + "}}";
}

std::string contentFile(const std::string& bytes) {
  quill::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return "sha256/" + quill::sha256Hex(sha.finish().value);
}

std::string componentTarget(const std::string& name) {
  return "/distribution-windows/quillmere/" + name + ".exe";
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

ReleaseFolder::ReleaseFolder(size_t bigSize, unsigned seed) {
  dir = tmp / "release";
  mkdir(dir.c_str(), 0755);
  writeFile(dir + "/versions.json", kReleaseVersionsJson);
  for (const char* name : kComponents) {
    std::string content =
        std::string(name) == "binasset_4k"
            ? randomBytes(bigSize, seed)
            : "#!/bin/sh\necho " + std::string(name) + " " + std::to_string(seed) + "\n";
    files[name] = content;
    writeFile(dir + "/" + name + ".exe", content, 0755);
  }
  writeFile(tmp / "secret.txt", "outside the release\n");
  writeFile(dir + "/notes.txt", "not a component\n");
}

void ReleaseFolder::openToOthers() {
  chmod(tmp.path().c_str(), 0755);
}

std::vector<TargetCase> notFoundCases() {
  const std::string p = "/distribution-windows/quillmere/";
  return {
      {"GET", "/"},
      {"GET", "/versions"},
      {"HEAD", "/versions"},
      {"GET", "/versions.json"},
      {"GET", "/release/versions.json"},
      {"GET", p},
      {"GET", "/distribution-windows/quillmere"},
      {"GET", "/distribution-windows/"},
      {"GET", p + "versions.json"},
      {"GET", p + "notes.txt"},
      {"GET", p + "linked.exe"},
      {"GET", p + "application.exe"},  // a symbolic link to a file outside the release
      {"GET", p + "updater"},
      {"GET", p + "UPDATER.EXE"},
      {"GET", p + "updater.exe/"},
      {"GET", p + "updater.exe?v=1"},
      {"GET", p + "updater.exe%00", true},
      {"GET", p + "updater.exe.bak"},
      {"GET", p + "updater.exe.sig.sig"},
      {"GET", p + "updater.sig"},
      {"GET", p + "./updater.exe"},
      {"GET", p + "../quillmere/updater.exe"},
      {"GET", "/distribution-windows//quillmere/updater.exe"},
      {"GET", "//distribution-windows/quillmere/updater.exe"},
      {"GET", "/distribution-windows/quillmere/%75pdater.exe"},
      {"GET", "/distribution-windows/quillmere/updater%2eexe"},
      {"GET", "/distribution-windows%2fquillmere%2fupdater.exe"},
      {"GET", p + "..%2fversions.json"},
      {"GET", p + "%2e%2e/versions.json"},
      {"GET", p + "%2e%2e%2f%2e%2e%2fsecret.txt"},
      {"GET", p + "../../secret.txt"},
      {"GET", p + "..\\..\\secret.txt"},
      {"GET", "/../secret.txt", true},
      {"GET", "/../../../../etc/passwd", true},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", true},
      {"POST", p + "updater.exe"},
      {"POST", "/versions/"},
      {"POST", "/Versions"},
      {"POST", "/versions?x=1"},
      {"POST", "/%76ersions"},
      {"POST", "//versions"},
      {"PUT", p + "updater.exe"},
      {"PUT", "/versions"},
      {"DELETE", p + "updater.exe"},
      {"PATCH", "/versions"},
      {"OPTIONS", "/versions"},
  };
}

}  // namespace testsupport
