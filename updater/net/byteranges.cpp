/*
 * Reads a multipart/byteranges body as a state machine that goes from delimiter to part head to
 * part data and back, until the closing delimiter. byterangesBoundary takes the boundary from the
 * Content-Type; ByterangesReader is built with it and fed the body in order, in pieces that may be
 * cut anywhere. Each part's head is checked against the range at the same place in the list before
 * its bytes go to the callbacks. A refusal or a mismatch leaves the reader in Stopped, which no
 * later feed gets out of.
 */
#include "net/byteranges.h"

#include <algorithm>
#include <utility>

#include "net/http_rules.h"

namespace quill {

namespace {

// A part's head carries a Content-Type and a Content-Range; a server has no reason to send much
// more, and a reader that kept whatever came would hold what a hostile server sends.
constexpr size_t kMaxHeaderLine = 1024;
// Counted for each part anew, without the blank line that ends the head.
constexpr size_t kMaxHeaderLines = 16;
// What may follow the closing delimiter (a line end, as nginx writes it).
constexpr size_t kMaxEpilogue = 64;
// The longest boundary that MIME allows.
constexpr size_t kMaxBoundary = 70;

bool isBoundaryChar(char c) {
  // MIME's bchars, the space excepted (it may not end a boundary, and no server needs it).
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> byterangesBoundary(std::string_view contentType) {
  const size_t semicolon = contentType.find(';');
  if (semicolon == std::string_view::npos ||
      !equalsIgnoringCase(trimBlanks(contentType.substr(0, semicolon)), "multipart/byteranges")) {
    return std::nullopt;
  }
  std::optional<std::string> boundary;
  std::string_view rest = contentType.substr(semicolon + 1);
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    std::string_view parameter = trimBlanks(rest.substr(0, end));
    // With no further semicolon the rest becomes empty, which ends the loop; substr(0, npos) above
    // has then taken all of it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (!equalsIgnoringCase(trimBlanks(parameter.substr(0, equals)), "boundary")) continue;
    if (boundary) return std::nullopt;  // two boundaries: which one would the body use?
    std::string_view value = trimBlanks(parameter.substr(equals + 1));
    // Only a matching pair of quotes is taken off. A lone quote stays in the value and fails the
    // character check below, since isBoundaryChar does not accept it.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty() || value.size() > kMaxBoundary ||
        !std::all_of(value.begin(), value.end(), isBoundaryChar)) {
      return std::nullopt;
    }
    boundary = std::string(value);
  }
  return boundary;
}

ByterangesReader::ByterangesReader(std::string boundary, std::vector<HttpsPart> ranges,
                                   OnPartHead onHead, OnPartData onData)
    : boundary_(std::move(boundary)),
      ranges_(std::move(ranges)),
      onHead_(std::move(onHead)),
      onData_(std::move(onData)) {}

// Returns false so that feed and endOfHeaders can record the error and stop in one statement.
bool ByterangesReader::fail(std::string why) {
  error_ = "the answer for several ranges at once " + why;
  state_ = State::Stopped;
  return false;
}

bool ByterangesReader::endOfHeaders() {
  if (!sawContentRange_) return fail("has a part without a Content-Range");
  // In range because AfterDelimiter refuses a new part once begun_ equals the number of ranges.
  const HttpsPart& asked = ranges_[begun_];
  std::optional<ContentRange> range = parseContentRange(contentRange_);
  if (!range || range->first != asked.from || range->last != asked.to) {
    return fail("has a part \"" + contentRange_ + "\" where bytes " + std::to_string(asked.from) +
                "-" + std::to_string(asked.to) + " were asked for");
  }
  // Counted before the callback runs, so a part whose head is refused still counts as begun; from
  // here on the current part is begun_ - 1.
  const size_t part = begun_++;
  // Both ends are inclusive: bytes 100-199 are 100 bytes.
  left_ = asked.to - asked.from + 1;
  state_ = State::Data;
  if (!onHead_(part, contentRange_)) {
    refused_ = true;
    state_ = State::Stopped;
    return false;
  }
  return true;
}

// All progress is kept in members, so a delimiter, head line or part may span calls. An empty
// piece changes nothing.
bool ByterangesReader::feed(const char* data, size_t size) {
  while (size > 0) {
    switch (state_) {
      case State::Stopped:
        return false;
      case State::Epilogue:
        // What follows the closing delimiter is not part of the body's content; a server that
        // goes on sending would hold the request for as long as it likes.
        epilogue_ += size;
        if (epilogue_ > kMaxEpilogue) return fail("goes on past its closing delimiter");
        return true;
      case State::Opening:
        // The first delimiter may follow a line end (as nginx writes it) or open the body.
        expected_ = (data[0] == '\r' ? "\r\n--" : "--") + boundary_;
        matched_ = 0;
        // No byte is consumed here: the next turn matches the same data against the delimiter.
        state_ = State::Delimiter;
        break;
      case State::Delimiter: {
        // Compares only what this piece holds. With boundary "ab" the text "\r\n--ab" has 6 bytes:
        // a piece ending after 4 of them leaves matched_ at 4, and the next one must begin with
        // "ab".
        const size_t take = std::min(size, expected_.size() - matched_);
        if (std::string_view(data, take) != std::string_view(expected_).substr(matched_, take)) {
          return fail(begun_ == 0
                          ? "does not begin with its boundary"
                          : "does not have its boundary after part " + std::to_string(begun_ - 1));
        }
        matched_ += take;
        data += take;
        size -= take;
        if (matched_ == expected_.size()) {
          state_ = State::AfterDelimiter;
          line_.clear();
        }
        break;
      }
      case State::AfterDelimiter: {
        line_ += *data++;
        --size;
        // Two bytes decide what the delimiter was: a line end opens another part, "--" closes the
        // body.
        if (line_.size() < 2) break;
        if (line_ == "\r\n") {
          if (begun_ == ranges_.size()) return fail("has more parts than ranges asked for");
          state_ = State::Header;
          headerLines_ = 0;
          sawContentRange_ = false;
          contentRange_.clear();
        } else if (line_ == "--") {
          // Each part must be complete before the next delimiter is looked for, so delivered_ is
          // also the place of the first missing part.
          if (delivered_ != ranges_.size()) {
            return fail("ends before part " + std::to_string(delivered_));
          }
          state_ = State::Epilogue;
        } else {
          return fail("has a delimiter followed by neither a line end nor its end");
        }
        line_.clear();
        break;
      }
      case State::Header: {
        const char c = *data++;
        --size;
        if (c != '\n') {
          // The limit counts the carriage return, so a line holds at most 1023 characters before
          // its line end.
          if (line_.size() >= kMaxHeaderLine) return fail("has a part head line too long");
          line_ += c;
          break;
        }
        if (line_.empty() || line_.back() != '\r') return fail("has a bare line feed");
        line_.pop_back();
        if (line_.empty()) {
          // line_ is already empty here, and endOfHeaders has moved the state on to Data.
          if (!endOfHeaders()) return false;
          break;
        }
        if (++headerLines_ > kMaxHeaderLines) return fail("has a part head too long");
        const size_t colon = line_.find(':');
        if (colon == std::string::npos) return fail("has a part head line without a colon");
        if (equalsIgnoringCase(std::string_view(line_).substr(0, colon), "content-range")) {
          if (sawContentRange_) return fail("has a part with two Content-Range fields");
          sawContentRange_ = true;
          contentRange_ = std::string(trimBlanks(std::string_view(line_).substr(colon + 1)));
        }
        line_.clear();
        break;
      }
      case State::Data: {
        // Never goes past the part's end, as the bytes after it belong to the next delimiter. The
        // cast loses nothing, the result being at most size.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(size, left_));
        if (!onData_(begun_ - 1, data, take)) {
          refused_ = true;
          state_ = State::Stopped;
          return false;
        }
        left_ -= take;
        data += take;
        size -= take;
        if (left_ == 0) {
          ++delivered_;
          // After data the line end before the dashes is required, unlike at the opening; it
          // belongs to the delimiter, not to the part.
          expected_ = "\r\n--" + boundary_;
          matched_ = 0;
          state_ = State::Delimiter;
        }
        break;
      }
    }
  }
  // Failures return from inside the loop, so this is false only for an empty piece fed after the
  // reader stopped.
  return state_ != State::Stopped;
}

}  // namespace quill
