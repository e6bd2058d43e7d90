#pragma once
// Reading the distribution server's answer to the version request: one JSON object that gives each
// component its version text. Our own decoder rather than a general JSON library's, for what the
// answer may hold (see versions_decoder.cpp); the release tools read versions.json with it too, so
// that a release is checked exactly as the updater will receive it.

#include <string_view>

#include "base/result.h"
#include "formats/components.h"

namespace quill {

// Decodes the server's answer. Members are taken in document order: a key equal to a component's
// key fills its field, else a key equal to one without regard to letter case, else the member is
// ignored whatever its value. The later of two values for a field counts; null leaves the field
// as it is; any other kind of value than a string for a known key fails the whole answer. A
// top-level null gives six empty texts; any other top-level kind than an object fails; nothing may
// follow the value. Errors are the parser's own texts.
//
// One more top-level member is read: "chunks" (kChunksMember, exactly so written), whose value, a
// whole number written in plain digits from 1 to 999999, fills `chunks`; any other value of it
// leaves `chunks` 0 and fails nothing, as for any member that is not read. So is "release"
// (kReleaseMember), a release number (parseReleaseNumber) filling `release`. And "sha256"
// (kSha256Member): an object holding exactly the six component keys (exact letter case), each once
// with a string of 64 digits from 0-9a-f, fills `sha256`; any other value of it, or an object that
// misses a key, has another, gives one twice or another form of digest, leaves `sha256` empty and
// fails nothing.
Result<RespQuillmereVersions> parseVersions(std::string_view body);

}  // namespace quill
