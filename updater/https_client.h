#pragma once
// The program's HTTPS client. One interface; https_client-curl.cpp implements it with libcurl,
// https_client-winhttp.cpp with WinHTTP.
//
// Only https:// is spoken, for the request and for every redirect (at most 10): the program runs
// what it downloads with administrator rights, so a downgrade must not be possible. Certificates
// and host names are always verified. The program adds no header, cookie or proxy setting of its
// own.
//
// Responses are delivered as they arrive: first the head of the final response (after redirects),
// then the body in pieces of at most kHttpsPieceSize bytes. A request may be used from any thread;
// several may run at once.
//
// A body is complete only when its end is proven: its declared length reached, the last chunk of a
// chunked body read, the end of an HTTP/2 stream, or, for a body that ends with the connection, a
// clean TLS close (close_notify). A connection cut anywhere else is a read error, whatever was
// received: a cut executable must never pass for a whole one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill {

inline constexpr size_t kHttpsPieceSize = 32768;

struct HttpsOptions {
  // PEM bundle that replaces the system's trusted roots; empty: the system's roots.
  std::string caBundle;
  // Until the connection (TLS included) is up.
  std::chrono::milliseconds connectTimeout{30'000};
  // A transfer that receives less than minSpeed bytes per second on average over stallTimeout
  // fails: a server that trickles a byte now and then would otherwise hold a download for ever,
  // while a slow modem (56 kbit/s is 7 KiB/s) still passes.
  std::chrono::seconds stallTimeout{60};
  uint32_t minSpeed = 1024;
};

// The head of the final response.
struct HttpsHead {
  int status = 0;
  // The code, a space and the reason phrase: "404 Not Found". A status line without a phrase (as
  // HTTP/2 has none) gets the standard phrase of the code.
  std::string statusText;
  // The declared body length; none when the response declares none (chunked, or up to the close).
  std::optional<uint64_t> contentLength;
};

struct HttpsOutcome {
  enum class Kind {
    Complete,    // the whole body was delivered
    NoResponse,  // failed before the head (name lookup, connection, TLS, redirects, time-out)
    ReadError,   // failed after the head, while the body arrived
    Stopped,     // a callback asked to stop
  };
  Kind kind = Kind::Complete;
  // What went wrong, for NoResponse and ReadError.
  std::string error;
};

// Called once with the final head, before any piece. Returns false to stop the transfer.
using HttpsOnHead = std::function<bool(const HttpsHead&)>;
// Called for every piece of the body (1 to kHttpsPieceSize bytes). Returns false to stop.
using HttpsOnData = std::function<bool(const char* data, size_t size)>;

class HttpsClient {
 public:
  explicit HttpsClient(HttpsOptions options);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // timeLimit, when not zero, bounds the whole request, redirects and body included; a request
  // still under way then fails (before the head: no response; after it: a read error).
  HttpsOutcome get(const std::string& url, const HttpsOnHead& onHead, const HttpsOnData& onData,
                   std::chrono::milliseconds timeLimit = {});
  // The body is sent with its length and the given content type.
  HttpsOutcome post(const std::string& url, std::string_view body, const std::string& contentType,
                    const HttpsOnHead& onHead, const HttpsOnData& onData,
                    std::chrono::milliseconds timeLimit = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client that the program uses, with the built-in CA setting and the standard time-outs.
// Made on first use and never destroyed, so a task still using it while the process ends finds it
// intact. The entry point makes it on the main thread before any task starts, so that the library's
// one-time global set-up, which is not safe beside other threads, happens there.
HttpsClient& sharedClient();

// "404 Not Found" from a code and the reason phrase of its status line; an empty phrase is
// replaced by the standard one (just the code when there is none).
std::string makeStatusText(int status, std::string_view reason);

}  // namespace quill
