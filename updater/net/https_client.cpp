/*
 * Turns the raw material of an HTTPS answer into what a download needs: a parsed head, a decision
 * on how the body is framed, body bytes in larger pieces, and wording for failures. For each
 * answer a HeadBuilder takes start, then its header fields one by one, then build; it passes each
 * field on to BodyFraming, which only collects values until build asks it to judge them.
 * PieceGatherer works apart from this, passing body bytes to its callback and holding back a
 * remainder that needs a final flush.
 */
#include "net/https_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "config.h"

namespace quill {

// Built on the first call and never deleted, so no destructor runs at exit and the reference stays
// usable even while other static objects are being destroyed.
HttpsClient& sharedClient() {
  static HttpsClient* client = new HttpsClient(HttpsOptions{config::kCaBundle});
  return *client;
}

namespace {

struct Phrase {
  int status;
  const char* text;
};
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A status that is not in the table gives an empty view, which makeStatusText takes to mean that
// there is no phrase to add.
std::string_view standardPhrase(int status) {
  for (const Phrase& p : kPhrases) {
    if (p.status == status) return p.text;
  }
  return {};
}

}  // namespace

// Whole pieces go straight from the caller's memory when nothing is held; other bytes are copied.
// With ten bytes missing from the held piece and a piece plus 30 bytes arriving, ten complete and
// flush the held one, a whole piece passes uncopied, and 20 stay held. False means the callback
// refused, and the rest of the data is dropped.
bool PieceGatherer::add(const char* data, size_t size) {
  Clock::time_point now = Clock::now();
  while (size > 0) {
    if (held_ == 0 && size >= kHttpsPieceSize) {
      if (!onData_(data, kHttpsPieceSize)) return false;
      data += kHttpsPieceSize;
      size -= kHttpsPieceSize;
      // The callback may have taken long, so the time is read again; otherwise the deadline of
      // bytes held next would start too early.
      now = Clock::now();
      continue;
    }
    if (!buffer_) buffer_.reset(new char[kHttpsPieceSize]);
    // Only the first byte held sets the deadline. Later small additions do not push it back, so a
    // slow trickle is still delivered.
    if (held_ == 0) due_ = now + kHttpsFlushInterval;
    size_t take = std::min(size, kHttpsPieceSize - held_);
    std::memcpy(buffer_.get() + held_, data, take);
    held_ += take;
    data += take;
    size -= take;
    if (held_ == kHttpsPieceSize) {
      if (!flush()) return false;
      now = Clock::now();
    }
  }
  return flushIfDue(now);
}

// True also covers having nothing to deliver yet; false comes only from a callback that refused.
bool PieceGatherer::flushIfDue(Clock::time_point now) {
  return held_ == 0 || now < due_ || flush();
}

bool PieceGatherer::flush() {
  if (held_ == 0) return true;
  size_t size = held_;
  // Emptied before the callback runs, so a refused piece is not delivered again by a later flush.
  held_ = 0;
  return onData_(buffer_.get(), size);
}

// Both ends of a part are inclusive, and parts must ascend without overlap. After 0-99, a part
// 100-199 passes but 99-199 is refused, because 99 is not past the earlier end. An empty list
// passes.
std::optional<std::string> partsRefusal(const std::vector<HttpsPart>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    const HttpsPart& p = parts[i];
    const std::string which = "part " + std::to_string(i) + " (bytes " + std::to_string(p.from) +
                              "-" + std::to_string(p.to) + ")";
    if (p.from > p.to) return which + " ends before it begins";
    // A length is one more than the last offset, and here that sum would wrap to zero.
    if (p.to == UINT64_MAX) return which + " ends past the last byte a length can count";
    if (i > 0 && p.from <= parts[i - 1].to) {
      return which + " does not begin after the part before it ends";
    }
  }
  return std::nullopt;
}

// The result is a view into the caller's text and lives no longer than it does. Line ends are cut
// only from the back.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

namespace {

// The elements of a comma-separated field value, each trimmed; an empty value is one empty
// element, so that it is refused like any other that is not understood.
void splitList(std::string_view value, std::vector<std::string>& out) {
  for (;;) {
    size_t comma = value.find(',');
    // Without a comma the count is npos, so substr takes all that remains. "5," yields "5" and an
    // empty element.
    out.emplace_back(trimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// Repeated fields add to the same list as comma-separated values do, so read judges both forms
// alike.
void BodyFraming::field(std::string_view name, std::string_view value) {
  if (equalsIgnoringCase(name, "content-length")) {
    splitList(trimBlanks(value), lengths_);
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    splitList(trimBlanks(value), codings_);
  }
}

void BodyFraming::clear() {
  lengths_.clear();
  codings_.clear();
}

// A transfer coding wins over any Content-Length, which is then neither checked nor stored. With
// neither field present the result is no refusal, chunked false and contentLength left as it was.
std::optional<std::string> BodyFraming::read(HttpsHead& head, bool& chunked) const {
  chunked = false;
  if (!codings_.empty()) {
    if (codings_.size() != 1 || !equalsIgnoringCase(codings_[0], "chunked")) {
      std::string list;
      for (const std::string& c : codings_) list += (list.empty() ? "" : ", ") + c;
      return "the answer has the transfer coding \"" + list +
             "\", and only chunked alone can be read";
    }
    chunked = true;
    return std::nullopt;
  }
  for (const std::string& text : lengths_) {
    const std::optional<uint64_t> length = parseDigits(text);
    if (!length) return "the answer's Content-Length \"" + text + "\" is not a length";
    const uint64_t n = *length;
    // Equal repeats are accepted: "5, 5" gives 5, while "5, 6" is refused, since the end of the
    // body would be ambiguous.
    if (head.contentLength && *head.contentLength != n) {
      return "the answer declares two different lengths (Content-Length " +
             std::to_string(*head.contentLength) + " and " + text + ")";
    }
    head.contentLength = n;
  }
  return std::nullopt;
}

// Must come before the fields of each answer; it clears everything gathered, so that nothing from
// an earlier answer leaks into the next.
void HeadBuilder::start(int status, std::string_view reason) {
  head_ = HttpsHead{};
  head_.status = status;
  head_.statusText = makeStatusText(status, reason);
  framing_.clear();
  hasLocation_ = false;
}

void HeadBuilder::field(std::string_view name, std::string_view value) {
  value = trimBlanks(value);
  framing_.field(name, value);
  if (equalsIgnoringCase(name, "location")) {
    // The last Location field decides, so an empty one undoes an earlier one.
    hasLocation_ = !value.empty();
  } else if (equalsIgnoringCase(name, "etag")) {
    head_.etag = value;
  } else if (equalsIgnoringCase(name, "last-modified")) {
    head_.lastModified = value;
  } else if (equalsIgnoringCase(name, "date")) {
    head_.date = value;
  } else if (equalsIgnoringCase(name, "content-range")) {
    head_.contentRange = value;
  } else if (equalsIgnoringCase(name, "content-type")) {
    head_.contentType = value;
  }
}

// Splits at the first colon only, so a URL in the value keeps its own. Lines without a colon, such
// as the blank one ending a head, are ignored.
void HeadBuilder::line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) field(line.substr(0, colon), line.substr(colon + 1));
}

// The caller's head is overwritten even when a refusal is returned, so check the result before
// using it.
std::optional<std::string> HeadBuilder::build(HttpsHead& head, bool& chunked) const {
  head = head_;
  return framing_.read(head, chunked);
}

HttpsOutcome noAnswer(NoAnswer why, std::string text) {
  return {HttpsOutcome::Kind::NoResponse, std::move(text), why != NoAnswer::Network};
}

// The server's own reason comes first, then the standard phrase: 404 with no reason gives "404 Not
// Found", and an unlisted 599 gives just "599".
std::string makeStatusText(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  if (reason.empty()) reason = standardPhrase(status);
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

std::string proxyRefusal(std::string_view proxy, int status, std::string_view reason) {
  // Appended piece by piece: GCC 12 at -O3 takes "text" + (a + b) for an overlapping copy
  // (-Werror=restrict, a false alarm).
  std::string text = "the proxy";
  if (!proxy.empty()) {
    text += ' ';
    text += proxy;
  }
  const std::string answer = makeStatusText(status, reason);
  // 407 is worded apart because the proxy wants a login rather than rejecting the tunnel. An
  // unnamed proxy answering 502 without a reason gives "the proxy refused the tunnel to the server
  // (502 Bad Gateway)".
  if (status == 407) {
    text += " asks for credentials (";
    text += answer;
    text += "), which the updater does not give";
  } else {
    text += " refused the tunnel to the server (";
    text += answer;
    text += ')';
  }
  return text;
}

}  // namespace quill
