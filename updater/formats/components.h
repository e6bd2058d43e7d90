#pragma once
// The six components that the updater looks after, and the record of one version text each.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill {

// One version text per component, opaque bytes compared only for equality; the empty text is a
// version that was not learnt. Fields in their fixed order.
struct RespQuillmereVersions {
  std::string Updater;
  std::string Application;
  std::string Binaudio;
  std::string Binasset_4k;
  std::string Binasset_high;
  std::string Binasset_low;
  // Not a version: what the answer's "chunks" member says of the release, the format version of
  // the chunk indexes (<name>.exe.chunks) published beside its components; 0 when it says nothing
  // (no member, or a value that is not a whole number from 1 to 999999). Never probed, never
  // compared with a component's.
  uint32_t chunks = 0;
  // Not a version either: the release number that the answer's "release" member gives the release,
  // which every component's signature must carry (signature.h); 0 when it gives none (no member,
  // or a value that is not a whole number from 1 to 2^53 - 1 in plain digits). Never probed.
  uint64_t release = 0;
  // Not a version either: where each component's bytes are, as the answer's "sha256" member gives
  // them, the SHA-256 of the component's file in 64 lowercase hexadecimal digits, in kComponents'
  // order; all six empty when it does not give all six in exactly that form.
  std::array<std::string, 6> sha256{};

  bool operator==(const RespQuillmereVersions&) const = default;
};

// The member of the version answer that announces chunk indexes: no component's key, even
// ignoring letter case, so that updaters that do not read it ignore it.
inline constexpr const char* kChunksMember = "chunks";
// The member of the version answer that gives the release number of a signed release; no
// component's key either.
inline constexpr const char* kReleaseMember = "release";

// The member of the version answer that names the address of each component's bytes: an object
// with the six component keys, each the SHA-256 of that component's file; no component's key.
inline constexpr const char* kSha256Member = "sha256";
// Where a file's bytes are served under its content's address, a path of the origin: the prefix,
// then the 64 lowercase hexadecimal digits of its SHA-256. A file at such an address never
// changes, so caches keep it across releases.
inline constexpr const char* kContentPrefix = "/distribution-windows/quillmere/sha256/";
// Whether text is a SHA-256 as the answer gives it: 64 digits from 0-9a-f.
bool isSha256Hex(std::string_view text);
// A digest's 32 bytes as isSha256Hex takes them.
std::string sha256Hex(const std::array<uint8_t, 32>& digest);

// "{" + the six texts in field order separated by single spaces + "}".
std::string toText(const RespQuillmereVersions& v);

enum class Component { Updater, Application, Binaudio, Binasset4k, BinassetHigh, BinassetLow };

struct ComponentInfo {
  Component id;
  const char* name;  // file name without ".exe", and the last element of its download path
  std::string RespQuillmereVersions::*field;
  const char* jsonKey;
  int sequencerStep;  // 1 to 6
};

// In probe order, which is also the record's field order.
inline constexpr std::array<ComponentInfo, 6> kComponents{{
    {Component::Updater, "updater", &RespQuillmereVersions::Updater, "U", 1},
    {Component::Application, "application", &RespQuillmereVersions::Application, "A", 6},
    {Component::Binaudio, "binaudio", &RespQuillmereVersions::Binaudio, "Ba", 5},
    {Component::Binasset4k, "binasset_4k", &RespQuillmereVersions::Binasset_4k, "Ba4", 2},
    {Component::BinassetHigh, "binasset_high", &RespQuillmereVersions::Binasset_high, "BaH", 3},
    {Component::BinassetLow, "binasset_low", &RespQuillmereVersions::Binasset_low, "BaL", 4},
}};

const ComponentInfo& componentInfo(Component c);

// "./" + name + ".exe": relative to the working folder.
std::string localFile(Component c);

}  // namespace quill
