#pragma once
// Small readings and writings of text that every format shares: digits, letter case, hexadecimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill {

// Plain decimal digits (no sign, no blank, no suffix) as a number; none when the text is empty,
// holds anything else, or names a number that 64 bits cannot hold. Leading zeros are read; a
// format that refuses them says so itself.
std::optional<uint64_t> parseDigits(std::string_view text);

// ASCII letters compared without regard to their case (header names, JSON keys read case-blind).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The bytes in lowercase hexadecimal, two digits each.
std::string hexOf(std::string_view bytes);
// The bytes that lowercase hexadecimal names (hexOf's inverse); none for an odd length or any other
// character.
std::optional<std::string> bytesOfHex(std::string_view hex);

}  // namespace quill
