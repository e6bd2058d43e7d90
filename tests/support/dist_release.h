#pragma once
// A release folder as the distribution servers take it (versions.json and the six component
// files), the request bodies and answers they exchange with the updater, and the targets that
// must find nothing, shared by the tests of quillmere-dist and of the nginx site.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "proc_support.h"

namespace testsupport {

inline const std::string kVersionsRequestBody = R"({"Os":"windows","G":"quillmere"})";
// A versions.json with its keys out of order, whitespace and a non-ASCII version.
inline const std::string kReleaseVersionsJson =
    "{\n  \"BaL\": \"0.9\", \"U\": \"1.0.0\", \"A\": \"2.1\",\n"
    "  \"Ba\": \"3 \\u00e9\", \"Ba4\": \"4.0-beta\", \"BaH\": \"5\"\n}\n";
// What a server answers for it: compact, keys in record order.
inline const std::string kReleaseVersionsAnswer =
    "{\"U\":\"1.0.0\",\"A\":\"2.1\",\"Ba\":\"3 \xc3\xa9\",\"Ba4\":\"4.0-beta\",\"BaH\":\"5\","
    "\"BaL\":\"0.9\"}";

// What the published site answers for a release: publish writes every component's chunk index, so
// its answer announces them.
inline std::string withChunksMember(const std::string& answer) {
  return answer.substr(0, answer.size() - 1) + ",\"chunks\":1}";
}
inline const std::string kPublishedVersionsAnswer = withChunksMember(kReleaseVersionsAnswer);

inline const char* const kComponents[] = {"updater",     "application",   "binaudio",
                                          "binasset_4k", "binasset_high", "binasset_low"};

// The SHA-256 of each component's bytes (component name -> content), in the record's order.
std::array<std::string, 6> contentDigestsOf(const std::map<std::string, std::string>& files);
// The answer with the "sha256" member that a server adds for an indexed release of these files.
std::string withContentMember(const std::string& answer,
                              const std::map<std::string, std::string>& files);
// What the published site answers for a release of these files and kReleaseVersionsJson.
inline std::string publishedAnswer(const std::map<std::string, std::string>& files) {
  return withContentMember(kPublishedVersionsAnswer, files);
}

// "/distribution-windows/quillmere/" + name + ".exe"
std::string componentTarget(const std::string& name);
// "sha256/" + the SHA-256 of bytes: where a file of these bytes is, under
// "/distribution-windows/quillmere/", once its release is indexed.
std::string contentFile(const std::string& bytes);
// Reproducible bytes.
std::string randomBytes(size_t n, unsigned seed);

// A scratch folder holding release/ (versions.json and six distinct components, binasset_4k of
// `bigSize` bytes), plus files beside and inside it that must never be served: secret.txt beside
// the release, notes.txt inside it.
class ReleaseFolder {
 public:
  explicit ReleaseFolder(size_t bigSize = 3 * 1024 * 1024 + 17, unsigned seed = 1);
  // Folders open to other users (the scratch folder is made private), for a server whose workers
  // run as another user.
  void openToOthers();

  ScratchDir tmp;
  std::string dir;
  std::map<std::string, std::string> files;  // component name -> content
};

struct TargetCase {
  std::string method;
  std::string target;
  // A path that climbs above the root or holds an encoded NUL: nginx refuses it as malformed
  // (400) before any routing.
  bool malformed = false;
};
// Requests that name nothing a server may serve, whatever it decodes: traversals, encodings,
// near misses, other methods. With release.dir's application.exe a symbolic link to secret.txt
// and linked.exe another, none may reveal "outside the release" or "not a component".
std::vector<TargetCase> notFoundCases();

}  // namespace testsupport
