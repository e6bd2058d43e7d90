#pragma once
// The body of a 206 answer to a request for several ranges at once ("Range: bytes=a-b,c-d"), a
// multipart/byteranges body, read as it arrives. It is the one place where such an answer is
// read, and it reads it strictly: the parts must be exactly the ranges asked for, in the order
// asked, each of exactly its declared length between delimiters of the declared boundary. Anything
// else (a boundary missing or wrong, a part out of order, overlapping, coalesced or of another
// length, a part head too long, the body ending before the last part) stops the reading, with the
// parts not yet begun told apart from those delivered, so that they can be asked for again one by
// one. Only bytes that the answer itself places at a range asked for are ever handed over: what
// they are is the receiver's to check (the chunk path checks every chunk's hash).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/https_client.h"

namespace quill {

// The boundary of a Content-Type of multipart/byteranges ("multipart/byteranges; boundary=X",
// X possibly quoted); none for any other type, or a boundary that is empty, longer than 70
// characters or quoted wrongly.
std::optional<std::string> byterangesBoundary(std::string_view contentType);

class ByterangesReader {
 public:
  // part: the place of the range in the list given. Each returns false to stop.
  using OnPartHead = std::function<bool(size_t part, std::string_view contentRange)>;
  using OnPartData = std::function<bool(size_t part, const char* data, size_t size)>;

  ByterangesReader(std::string boundary, std::vector<HttpsPart> ranges, OnPartHead onHead,
                   OnPartData onData);

  // Takes the next bytes of the body. False when it stops: a callback refused (refused()), or the
  // body is not what was asked for (error()).
  bool feed(const char* data, size_t size);
  // Whether the body is whole: every range delivered and the closing delimiter read, and nothing
  // wrong after it. The body's content ends there, whatever length the answer declared: the
  // transfer is ended at that point rather than left waiting for bytes that carry nothing.
  bool finished() const { return state_ == State::Epilogue; }
  // The ranges whose head was told, and of them those whose every byte was handed over.
  size_t begun() const { return begun_; }
  size_t delivered() const { return delivered_; }
  bool refused() const { return refused_; }
  const HttpsPart& range(size_t part) const { return ranges_[part]; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  enum class State { Opening, Delimiter, AfterDelimiter, Header, Data, Epilogue, Stopped };
  bool fail(std::string why);
  bool endOfHeaders();

  std::string boundary_;
  std::vector<HttpsPart> ranges_;
  OnPartHead onHead_;
  OnPartData onData_;

  State state_ = State::Opening;
  // Epilogue: the closing delimiter was read (finished). Stopped: refused or failed, for good.
  // The text expected next (a delimiter) and how much of it has been matched.
  std::string expected_;
  size_t matched_ = 0;
  std::string line_;
  size_t headerLines_ = 0;
  std::string contentRange_;
  bool sawContentRange_ = false;
  uint64_t left_ = 0;
  size_t epilogue_ = 0;
  size_t begun_ = 0;
  size_t delivered_ = 0;
  bool refused_ = false;
  std::optional<std::string> error_;
};

}  // namespace quill
