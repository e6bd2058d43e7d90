/*
 * Turns header text into the decisions a resumed or split download rests on: which validator to
 * send back, and whether the part that arrives is the one asked for. The functions share no state,
 * and text that fails a check gives an empty result rather than an exception. Dates are reduced to
 * seconds so that two of them can be subtracted when a Last-Modified is weighed as a validator.
 * The version check and the byte range check are separate, so a part has to pass both before it
 * can be joined to held bytes.
 */
#include "net/http_rules.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "base/text.h"

namespace quill {

namespace {

// The length test keeps a lone quote from counting as both the opening and the closing one. A weak
// tag fails because it starts with W.
bool isStrongEtag(std::string_view etag) {
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' &&
         etag.substr(1, etag.size() - 2).find('"') == std::string_view::npos;
}

bool readNumber(std::string_view text, uint64_t& out) {
  const std::optional<uint64_t> n = parseDigits(text);
  if (n) out = *n;
  return n.has_value();
}
// Counts days from 1970-01-01 in years that start in March, so that a leap day falls at the end of
// its year and shifts no month after it.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first to round toward
  // the earlier era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool readDigits(std::string_view text, size_t count, unsigned& out) {
  if (text.size() != count) return false;
  uint64_t n = 0;
  if (!readNumber(text, n)) return false;
  out = static_cast<unsigned>(n);
  return true;
}

}  // namespace

std::optional<int64_t> parseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> words;
  for (size_t at = 0; at < text.size();) {
    // For the last word find gives npos, which min turns into the text's end. Runs of spaces yield
    // no empty words, so "Nov  6" splits like "Nov 6".
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string_view day, month, year, time;
  bool twoDigitYear = false;
  if (words.size() == 6 && words[0].size() == 4 && words[0][3] == ',' && words[5] == "GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    day = words[1], month = words[2], year = words[3], time = words[4];
  } else if (words.size() == 4 && words[0].size() > 4 && words[0].back() == ',' &&
             words[3] == "GMT" && words[1].size() == 9 && words[1][2] == '-' &&
             words[1][6] == '-') {
    // Sunday, 06-Nov-94 08:49:37 GMT
    day = words[1].substr(0, 2), month = words[1].substr(3, 3), year = words[1].substr(7, 2);
    time = words[2];
    twoDigitYear = true;
  } else if (words.size() == 5 && words[0].size() == 3) {
    // Sun Nov  6 08:49:37 1994
    month = words[1], day = words[2], time = words[3], year = words[4];
  } else {
    return std::nullopt;
  }
  unsigned d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  // The length of the time is tested before its colons are indexed, and the order of these
  // conditions must stay so.
  if (!readDigits(day, day.size() == 1 ? 1 : 2, d) || !readDigits(year, twoDigitYear ? 2 : 4, y) ||
      time.size() != 8 || time[2] != ':' || time[5] != ':' ||
      !readDigits(time.substr(0, 2), 2, hh) || !readDigits(time.substr(3, 2), 2, mm) ||
      !readDigits(time.substr(6, 2), 2, ss)) {
    return std::nullopt;
  }
  // A two-digit year is read as the nearest: none of the answers that this program reads comes
  // from before 1970.
  if (twoDigitYear) y += y < 70 ? 2000 : 1900;
  const auto m = std::find(std::begin(kMonths), std::end(kMonths), month) - std::begin(kMonths);
  if (m == 12 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // For 06 Nov 1994 08:49:37 this is 9075 days * 86400 + 31777 = 784111777.
  return daysFromCivil(y, static_cast<unsigned>(m + 1), d) * 86400 + hh * 3600 + mm * 60 + ss;
}

bool validatorSendable(std::string_view v) {
  return !v.empty() && v.size() <= 256 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string rangeValidator(const HttpsHead& head) {
  // A weak ETag (W/"...") may not serve for If-Range: it does not promise the same bytes.
  if (isStrongEtag(head.etag) && validatorSendable(head.etag)) return head.etag;
  // A date is a weak validator unless the answer was made at least a second after it: within
  // that second the file may have changed again under the same date.
  if (!validatorSendable(head.lastModified)) return {};
  const std::optional<int64_t> modified = parseHttpDate(head.lastModified);
  const std::optional<int64_t> made = parseHttpDate(head.date);
  if (!modified || !made || *made - *modified < 1) return {};
  return head.lastModified;
}

std::optional<std::string> anotherVersion(const HttpsHead& head, const std::string& validator) {
  if (validator.empty()) return std::nullopt;
  // The validator's own form tells its kind: rangeValidator returns either a quoted ETag or a
  // date, which has no quotes.
  const bool byEtag = isStrongEtag(validator);
  const std::string& named = byEtag ? head.etag : head.lastModified;
  if (named == validator) return std::nullopt;
  // A server that ignores If-Range and names nothing may be serving another build under the same
  // name: its part spliced onto what is held would make a file of neither.
  if (named.empty())
    return std::string(byEtag ? "no ETag" : "no Last-Modified") + ", not " + validator;
  return (byEtag ? "ETag " : "Last-Modified ") + named + ", not " + validator;
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view unit = "bytes ";
  // The size test must come first, as std::equal reads as many characters of the text as the unit
  // has.
  if (text.size() < unit.size() ||
      !std::equal(unit.begin(), unit.end(), text.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return std::nullopt;
  }
  text.remove_prefix(unit.size());
  size_t dash = text.find('-');
  size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  ContentRange range;
  if (!readNumber(text.substr(0, dash), range.first) ||
      !readNumber(text.substr(dash + 1, slash - dash - 1), range.last) ||
      !readNumber(text.substr(slash + 1), range.complete) || range.first > range.last ||
      range.last >= range.complete) {
    return std::nullopt;
  }
  return range;
}

bool isPartOf(const HttpsHead& head, uint64_t from, uint64_t end, uint64_t length) {
  if (head.status != 206) return false;
  std::optional<ContentRange> range = parseContentRange(head.contentRange);
  // The header's last byte is inclusive while end is exclusive: from 500 to end 1000 needs "bytes
  // 500-999/..." and a Content-Length of 500. Adding 1 cannot overflow, since parsing ensured last
  // < complete.
  return range && range->first == from && range->last + 1 == end && range->complete == length &&
         (!head.contentLength || *head.contentLength == end - from);
}

}  // namespace quill
