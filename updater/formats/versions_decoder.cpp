#include "formats/versions_decoder.h"

#include "base/text.h"
#include "formats/signature.h"

#include <algorithm>
#include <array>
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

// The bytes of a JSON text read one token at a time: strings (escapes decoded, other bytes kept as
// they are), numbers (checked for their form, never converted), literals, blanks, and the one error
// text of the first thing that is not JSON.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

 protected:
  enum class Kind { String, Number, Literal, Null, Object, Array };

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
  std::string error_;
};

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
//
// The version answer's structure over those tokens: the top-level object's members, the nested
// containers skipped on an explicit stack, and the record the members fill.
class VersionsDecoder : JsonReader {
 public:
  explicit VersionsDecoder(std::string_view text) : JsonReader(text) {}

  Result<RespQuillmereVersions> decode() {
    skipSpace();
    if (!parseDocument()) return Result<RespQuillmereVersions>::failure(std::move(error_));
    return Result<RespQuillmereVersions>::success(std::move(record_));
  }

 private:
  // What the value about to be read is to the record.
  struct Member {
    std::string key;
    std::string* field = nullptr;  // a component's version
    bool chunks = false;
    bool release = false;
    bool sha256 = false;
    // A member of the "sha256" object, and the component it names, if it names one exactly.
    bool inDigests = false;
    const ComponentInfo* digestOf = nullptr;
  };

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
          closeContainer();
          if (stack_.empty()) return true;
          continue;
        }
        return syntax(inObject ? "',' or '}'" : "',' or ']'");
      }
      if (justOpened && !atEnd() && text_[pos_] == close) {
        ++pos_;
        closeContainer();
        if (stack_.empty()) return true;
        needItem = false;
        justOpened = false;
        continue;
      }
      // A member (key, colon, value) or an element.
      Member member;
      if (inObject && !parseKey(member, justOpened)) return false;
      const char* expected = justOpened && !inObject ? "a value or ']'" : "a value";
      if (atEnd()) return syntax(expected);
      const char c = text_[pos_];
      const Kind kind = c == 'n' ? Kind::Null : kindAt(c);
      if (kind == Kind::Null && c != 'n') return syntax(expected);
      needItem = false;
      justOpened = false;
      if (!parseValue(member, kind)) return false;
      if (kind == Kind::Object || kind == Kind::Array) {
        ++pos_;
        stack_.push_back(c);
        needItem = true;
        justOpened = true;
      }
    }
  }

  // A member's key and colon, and what the member is to the record.
  bool parseKey(Member& member, bool justOpened) {
    if (atEnd() || text_[pos_] != '"') return syntax(justOpened ? "a key or '}'" : "a key");
    if (!parseString(member.key)) return false;
    skipSpace();
    if (atEnd() || text_[pos_] != ':') return syntax("':'");
    ++pos_;
    skipSpace();
    if (stack_.size() == 1) {
      member.field = fieldFor(record_, member.key);
      member.chunks = member.key == kChunksMember;
      member.release = member.key == kReleaseMember;
      member.sha256 = member.key == kSha256Member;
    } else if (digestsDepth_ != 0 && stack_.size() == digestsDepth_) {
      member.inDigests = true;
      for (const ComponentInfo& c : kComponents) {
        if (member.key == c.jsonKey) member.digestOf = &c;
      }
    }
    return true;
  }

  // A value of the kind its first byte names, into the record where the member says; a container
  // is only opened (its first byte is left for the caller).
  bool parseValue(const Member& member, Kind kind) {
    if (member.field != nullptr && kind != Kind::String && kind != Kind::Null) {
      return fail(std::string("cannot decode ") + kindName(kind) + " as the version of \"" +
                  member.key + "\", which must be a string or null");
    }
    // The later of two counts, whatever it holds.
    if (member.chunks) record_.chunks = 0;
    if (member.release) record_.release = 0;
    if (member.sha256) {
      record_.sha256 = {};
      if (kind == Kind::Object) {
        digestsDepth_ = 2;
        digests_ = {};
        digestsBad_ = false;
      }
    }
    if (member.inDigests && (member.digestOf == nullptr || kind != Kind::String ||
                             !digests_[indexOf(*member.digestOf)].empty())) {
      digestsBad_ = true;
    }
    switch (kind) {
      case Kind::String: {
        std::string value;
        if (!parseString(value)) return false;
        if (member.inDigests && !digestsBad_) {
          if (isSha256Hex(value)) {
            digests_[indexOf(*member.digestOf)] = std::move(value);
          } else {
            digestsBad_ = true;
          }
        }
        if (member.field != nullptr) *member.field = std::move(value);
        return true;
      }
      case Kind::Number: {
        const size_t start = pos_;
        if (!parseNumber()) return false;
        const std::string_view number = text_.substr(start, pos_ - start);
        if (member.chunks) record_.chunks = plainCount(number);
        if (member.release) record_.release = parseReleaseNumber(number);
        return true;
      }
      case Kind::Literal:
        return literal(text_[pos_] == 't' ? "true" : "false");
      case Kind::Null:
        // Leaves the field as it is.
        return literal("null");
      case Kind::Object:
      case Kind::Array:
        return true;
    }
    return true;
  }

  // Ends the innermost container; the "sha256" object, once closed, gives the record its six
  // digests when it held exactly the six component keys, each once with a digest, and nothing else.
  void closeContainer() {
    if (digestsDepth_ != 0 && stack_.size() == digestsDepth_) {
      bool all = !digestsBad_;
      for (const std::string& d : digests_) all = all && !d.empty();
      if (all) record_.sha256 = digests_;
      digestsDepth_ = 0;
    }
    stack_.pop_back();
  }

  static size_t indexOf(const ComponentInfo& c) {
    return static_cast<size_t>(&c - kComponents.data());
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

  std::vector<char> stack_;
  // While the top-level "sha256" object is open: its depth on stack_ (else 0), the digests it has
  // given so far, and whether it broke its form.
  size_t digestsDepth_ = 0;
  std::array<std::string, 6> digests_{};
  bool digestsBad_ = false;
  RespQuillmereVersions record_;
};

}  // namespace

Result<RespQuillmereVersions> parseVersions(std::string_view body) {
  return VersionsDecoder(body).decode();
}

}  // namespace quill
