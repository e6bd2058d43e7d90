#include "conditional_get.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "release.h"

namespace quilldist {

namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view trimmed(std::string_view s) {
  auto from = s.find_first_not_of(kWhitespace);
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(kWhitespace) - from + 1);
}

// The non-empty elements of a comma-separated list field, trimmed.
std::vector<std::string_view> listElements(std::string_view field) {
  std::vector<std::string_view> out;
  while (!field.empty()) {
    auto comma = field.find(',');
    std::string_view element = trimmed(field.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return out;
}

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

std::optional<EntityTag> parseTag(std::string_view s) {
  EntityTag tag;
  if (s.substr(0, 2) == "W/") {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  for (unsigned char c : s.substr(1, s.size() - 2)) {
    if (c < 0x21 || c == '"' || c == 0x7f) return std::nullopt;
  }
  tag.opaque = s;
  return tag;
}

// Whether an If-Match or If-None-Match field names the file: "*" does, and so does one of its
// tags compared strongly (both strong and the same) or weakly (the same, weak or not). A field
// that is not a list of entity tags names nothing.
bool names(std::string_view field, const std::string& etag, bool strong) {
  std::vector<std::string_view> elements = listElements(field);
  if (elements.size() == 1 && elements[0] == "*") return true;
  for (std::string_view element : elements) {
    std::optional<EntityTag> tag = parseTag(element);
    if (!tag) return false;
    if (tag->opaque == etag && !(strong && tag->weak)) return true;
  }
  return false;
}

// A decimal number, saturating at the largest value rather than wrapping.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  return v;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The one byte range a Range field asks for, against a file of `size` bytes (more than zero).
Selection rangeOf(std::string_view field, uint64_t size) {
  Selection whole;
  field = trimmed(field);
  auto equals = field.find('=');
  if (equals == std::string_view::npos || !sameIgnoringCase(field.substr(0, equals), "bytes")) {
    return whole;  // another unit: ignored
  }
  std::vector<std::string_view> ranges = listElements(field.substr(equals + 1));
  if (ranges.size() != 1) return whole;  // several ranges: the whole file, as HTTP allows
  std::string_view spec = ranges[0];
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::optional<uint64_t> first = number(spec.substr(0, dash));
  std::string_view lastText = spec.substr(dash + 1);
  Selection part{Selection::Part, 0, size - 1};
  if (!first) {
    // A suffix: the last N bytes, or the whole file when it is shorter.
    std::optional<uint64_t> suffix = number(lastText);
    if (!suffix || dash != 0) return whole;
    if (*suffix == 0) return Selection{Selection::NotSatisfiable};
    part.first = *suffix >= size ? 0 : size - *suffix;
    return part;
  }
  part.first = *first;
  if (!lastText.empty()) {
    std::optional<uint64_t> last = number(lastText);
    if (!last || *last < *first) return whole;  // not a valid range: ignored
    part.last = std::min(*last, size - 1);
  }
  if (part.first >= size) return Selection{Selection::NotSatisfiable};
  return part;
}

// Whether an If-Range field matches the file, so that its range is sent rather than the whole.
bool ifRangeMatches(std::string_view field, const Validators& v, time_t now) {
  field = trimmed(field);
  if (field.substr(0, 2) == "W/" || field.substr(0, 1) == "\"") {
    std::optional<EntityTag> tag = parseTag(field);
    return tag && !tag->weak && tag->opaque == v.etag;
  }
  // A date is strong only once the second it names is over: a file changed twice within one
  // second keeps the same date.
  std::optional<time_t> date = parseHttpDate(field);
  return date && *date == v.modified && now > v.modified;
}

std::optional<time_t> parseWith(std::string_view text, const char* format) {
  std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace

Validators validatorsOf(const ReleaseFile& file) {
  Validators v;
  char tag[96];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx.%lx\"",
                static_cast<unsigned long long>(file.inode),
                static_cast<unsigned long long>(file.size),
                static_cast<unsigned long long>(file.mtime.tv_sec),
                static_cast<unsigned long>(file.mtime.tv_nsec));
  v.etag = tag;
  v.modified = file.mtime.tv_sec;
  v.lastModified = httpDate(v.modified);
  return v;
}

Selection selectFor(const Conditions& c, const Validators& v, uint64_t size, bool isGet,
                    time_t now) {
  if (c.ifMatch) {
    if (!names(*c.ifMatch, v.etag, /*strong=*/true))
      return Selection{Selection::PreconditionFailed};
  } else if (c.ifUnmodifiedSince) {
    std::optional<time_t> date = parseHttpDate(trimmed(*c.ifUnmodifiedSince));
    if (date && v.modified > *date) return Selection{Selection::PreconditionFailed};
  }
  if (c.ifNoneMatch) {
    if (names(*c.ifNoneMatch, v.etag, /*strong=*/false)) return Selection{Selection::NotModified};
  } else if (c.ifModifiedSince) {
    std::optional<time_t> date = parseHttpDate(trimmed(*c.ifModifiedSince));
    if (date && v.modified <= *date) return Selection{Selection::NotModified};
  }
  // Ranges are for GET alone; an empty file has no range to send.
  if (!isGet || !c.range || c.rangeLines != 1 || size == 0) return Selection{};
  if (c.ifRange && !ifRangeMatches(*c.ifRange, v, now)) return Selection{};
  return rangeOf(*c.range, size);
}

std::string httpDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::optional<time_t> parseHttpDate(std::string_view text) {
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if (auto t = parseWith(text, format)) return t;
  }
  return std::nullopt;
}

}  // namespace quilldist
