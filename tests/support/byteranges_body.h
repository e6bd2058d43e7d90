#pragma once
// A multipart/byteranges body as nginx writes it, for the tests of the reader of such answers and
// of the client that asks for several ranges at once.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The body of an answer whose parts are the given (from, to) ranges of file, in that order.
std::string byterangesBody(const std::string& file,
                           const std::vector<std::pair<uint64_t, uint64_t>>& parts,
                           const std::string& boundary = "00000000000000000007");

}  // namespace testsupport
