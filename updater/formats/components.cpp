#include "formats/components.h"

namespace quill {

std::string toText(const RespQuillmereVersions& v) {
  std::string out = "{";
  bool first = true;
  for (const ComponentInfo& c : kComponents) {
    if (!first) out += ' ';
    out += v.*c.field;
    first = false;
  }
  out += '}';
  return out;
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
