#include "formats/versions_decoder.h"

#include "base/text.h"
#include "formats/signature.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quill {

namespace {

std::string* fieldFor(RespQuillmereVersions& record, std::string_view name) {
  for (const ComponentInfo& c : kComponents) {
    if (name == c.jsonKey) return &(record.*c.field);
  }
  for (const ComponentInfo& c : kComponents) {
    if (equalsIgnoringCase(name, c.jsonKey)) return &(record.*c.field);
  }
  return nullptr;
}

// Appends a code point, or a lone UTF-16 surrogate, in UTF-8's three- or four-byte form. A lone
// surrogate takes the three bytes that its value would have (0xD800 gives ED A0 80), so that two
// different escapes never decode to the same text.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the answer: exactly one JSON value with optional whitespace around it, checked in full
// against the JSON grammar, while the members of a top-level object fill the record in document
// order (a whole-tree parse would merge duplicate keys before we could see which came last).
//
// Written for this answer rather than taken from a general parser, because of what the answer may
// hold: a version text is bytes, so a string's bytes are taken as they come (valid UTF-8 or not)
// and only its escapes are decoded; a member that is ignored is ignored whatever it holds, so
// numbers are checked for their form only and never converted (1e400 is as good as 1); and a
// byte-order mark is a byte before the value like any other. Nesting is kept on an explicit stack,
// so no answer can exhaust the thread's stack.
class VersionsDecoder {
 public:
  explicit VersionsDecoder(std::string_view text) : text_(text) {}

  Result<RespQuillmereVersions> decode() {
    skipSpace();
    if (!parseDocument()) return Result<RespQuillmereVersions>::failure(std::move(error_));
    return Result<RespQuillmereVersions>::success(std::move(record_));
  }

 private:
  enum class Kind { String, Number, Literal, Null, Object, Array };

  bool parseDocument() {
    // The first value decides the kind of the answer.
    if (atEnd()) return syntax("a value");
    char c = text_[pos_];
    if (c == 'n') {
      if (!literal("null")) return false;
    } else if (c == '{') {
      if (!parseContainers()) return false;
    } else {
      Kind kind = c == '[' ? Kind::Array : kindAt(c);
      if (kind == Kind::Null) return syntax("a value");  // not a value at all
      return fail(std::string("cannot decode ") + kindName(kind) +
                  " as the version record, which must be an object or null");
    }
    skipSpace();
    if (!atEnd()) return syntax("end of input");
    return true;
  }

  // The kind of value that a byte starts, Null standing for "none" here.
  static Kind kindAt(char c) {
    if (c == '"') return Kind::String;
    if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
    if (c == 't' || c == 'f') return Kind::Literal;
    if (c == '{') return Kind::Object;
    if (c == '[') return Kind::Array;
    return Kind::Null;
  }

  static const char* kindName(Kind k) {
    switch (k) {
      case Kind::String:
        return "a string";
      case Kind::Number:
        return "a number";
      case Kind::Literal:
        return "a boolean";
      case Kind::Null:
        return "null";
      case Kind::Object:
        return "an object";
      case Kind::Array:
        return "an array";
    }
    return "a value";
  }

  // The top-level object and everything inside it. stack_ holds '{' or '[' for each open container;
  // the top-level object is its first element.
  bool parseContainers() {
    ++pos_;  // the top-level '{'
    stack_.push_back('{');
    bool justOpened = true;  // the innermost container has no item yet: it may close at once
    bool needItem = true;    // after an opening or a comma: an item must come
    for (;;) {
      skipSpace();
      const bool inObject = stack_.back() == '{';
      const char close = inObject ? '}' : ']';
      if (!needItem) {
        if (!atEnd() && text_[pos_] == ',') {
          ++pos_;
          needItem = true;
          justOpened = false;
          continue;
        }
        if (!atEnd() && text_[pos_] == close) {
          ++pos_;
          stack_.pop_back();
          if (stack_.empty()) return true;
          continue;
        }
        return syntax(inObject ? "',' or '}'" : "',' or ']'");
      }
      if (justOpened && !atEnd() && text_[pos_] == close) {
        ++pos_;
        stack_.pop_back();
        if (stack_.empty()) return true;
        needItem = false;
        justOpened = false;
        continue;
      }
      // A member (key, colon, value) or an element.
      std::string* field = nullptr;
      bool chunksMember = false;
      bool releaseMember = false;
      std::string key;
      if (inObject) {
        if (atEnd() || text_[pos_] != '"') return syntax(justOpened ? "a key or '}'" : "a key");
        if (!parseString(key)) return false;
        skipSpace();
        if (atEnd() || text_[pos_] != ':') return syntax("':'");
        ++pos_;
        skipSpace();
        if (stack_.size() == 1) {
          field = fieldFor(record_, key);
          chunksMember = key == kChunksMember;
          releaseMember = key == kReleaseMember;
        }
      }
      if (atEnd()) return syntax(justOpened && !inObject ? "a value or ']'" : "a value");
      const char c = text_[pos_];
      Kind kind = c == 'n' ? Kind::Null : kindAt(c);
      if (kind == Kind::Null && c != 'n') {
        return syntax(justOpened && !inObject ? "a value or ']'" : "a value");
      }
      if (field != nullptr && kind != Kind::String && kind != Kind::Null) {
        return fail(std::string("cannot decode ") + kindName(kind) + " as the version of \"" + key +
                    "\", which must be a string or null");
      }
      needItem = false;
      justOpened = false;
      // The later of two counts, whatever it holds.
      if (chunksMember) record_.chunks = 0;
      if (releaseMember) record_.release = 0;
      switch (kind) {
        case Kind::String: {
          std::string value;
          if (!parseString(value)) return false;
          if (field != nullptr) *field = std::move(value);
          break;
        }
        case Kind::Number: {
          const size_t start = pos_;
          if (!parseNumber()) return false;
          if (chunksMember) record_.chunks = plainCount(text_.substr(start, pos_ - start));
          if (releaseMember) {
            record_.release = parseReleaseNumber(text_.substr(start, pos_ - start));
          }
          break;
        }
        case Kind::Literal:
          if (!literal(c == 't' ? "true" : "false")) return false;
          break;
        case Kind::Null:
          // Leaves the field as it is.
          if (!literal("null")) return false;
          break;
        case Kind::Object:
        case Kind::Array:
          ++pos_;
          stack_.push_back(c);
          needItem = true;
          justOpened = true;
          break;
      }
    }
  }

  bool parseString(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (atEnd()) return syntax("'\"' closing the string");
      auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return true;
      }
      if (byte < 0x20) return syntax("a character of a string (control characters are escaped)");
      if (byte != '\\') {
        // Any other byte as it is: a version text is bytes, whatever their encoding.
        out += static_cast<char>(byte);
        ++pos_;
        continue;
      }
      ++pos_;
      if (atEnd()) return syntax("an escape");
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate; the next escape stands by itself
            }
          }
          appendUtf8(out, unit);
          break;
        }
        default:
          pos_ -= 1;
          return syntax("an escape (one of \" \\ / b f n r t u)");
      }
    }
  }

  bool hex4(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return syntax("four hexadecimal digits");
      char h = text_[pos_];
      uint32_t digit;
      if (h >= '0' && h <= '9') {
        digit = static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return syntax("four hexadecimal digits");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, never converted.
  bool parseNumber() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return syntax("a digit");
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return syntax("a digit after '.'");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return syntax("a digit in the exponent");
    }
    return true;
  }

  // A whole number in plain digits from 1 to 999999, else 0.
  static uint32_t plainCount(std::string_view number) {
    if (number.empty() || number.size() > 6 || number[0] == '0') return 0;
    uint32_t n = 0;
    for (char d : number) {
      if (d < '0' || d > '9') return 0;
      n = n * 10 + static_cast<uint32_t>(d - '0');
    }
    return n;
  }

  bool digits() {
    size_t start = pos_;
    while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return syntax(std::string(word).c_str());
    pos_ += word.size();
    return true;
  }

  void skipSpace() {
    while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                        text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  // "invalid JSON at byte 13: unexpected 'x'; expected end of input"
  bool syntax(const char* expected) {
    std::string what;
    if (atEnd()) {
      what = "unexpected end of input";
    } else {
      auto byte = static_cast<unsigned char>(text_[pos_]);
      char shown[16];
      if (byte > 0x20 && byte < 0x7f) {
        std::snprintf(shown, sizeof shown, "'%c'", byte);
      } else {
        std::snprintf(shown, sizeof shown, "byte 0x%02x", byte);
      }
      what = std::string("unexpected ") + shown;
    }
    return fail("invalid JSON at byte " + std::to_string(pos_ + 1) + ": " + what + "; expected " +
                expected);
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<char> stack_;
  RespQuillmereVersions record_;
  std::string error_;
};

}  // namespace

Result<RespQuillmereVersions> parseVersions(std::string_view body) {
  return VersionsDecoder(body).decode();
}

}  // namespace quill
