#include "byteranges_body.h"

namespace testsupport {

std::string byterangesBody(const std::string& file,
                           const std::vector<std::pair<uint64_t, uint64_t>>& parts,
                           const std::string& boundary) {
  std::string body;
  for (auto [from, to] : parts) {
    body += "\r\n--" + boundary +
            "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(file.size()) +
            "\r\n\r\n" + file.substr(from, to - from + 1);
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

}  // namespace testsupport
