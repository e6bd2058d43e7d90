/*
 * Turns version records, digests and component ids into the texts used for them, with kComponents
 * as the one table that toText, componentInfo and localFile all walk or look up.
 */
#include "formats/components.h"

#include "base/text.h"

namespace quill {

std::string toText(const RespQuillmereVersions& v) {
  std::string out = "{";
  bool first = true;
  for (const ComponentInfo& c : kComponents) {
    if (!first) out += ' ';
    // An empty version still gets its separator, so six empty texts give five spaces between the
    // braces.
    out += v.*c.field;
    first = false;
  }
  out += '}';
  return out;
}

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string sha256Hex(const std::array<uint8_t, 32>& digest) {
  return hexOf(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

const ComponentInfo& componentInfo(Component c) {
  for (const ComponentInfo& info : kComponents) {
    if (info.id == c) return info;
  }
  return kComponents[0];  // unreachable: every Component has its entry
}

std::string localFile(Component c) {
  return std::string("./") + componentInfo(c).name + ".exe";
}

}  // namespace quill
