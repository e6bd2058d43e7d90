#pragma once
// Text at the Windows boundary: the program keeps UTF-8, the system's W functions take UTF-16.

#include <windows.h>

#include <string>

namespace quill {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring toWide(const std::string& text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(const std::wstring& text);
std::string toUtf8(const wchar_t* text, size_t length);

// The system's message for an error code, without its trailing line break, e.g. "Access is
// denied." (or "error 1234" when the system has no text for it).
std::string systemErrorText(DWORD code);

}  // namespace quill
