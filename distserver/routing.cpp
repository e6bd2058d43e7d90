#include "routing.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <nlohmann/json.hpp>

#include "formats/chunk_index.h"
#include "release.h"

namespace quilldist {

namespace http = boost::beast::http;

ReadFailure refusalForReadError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return {ReadFailure::Refused, {431, "request head too large\n", true}};
  }
  if (ec == http::error::body_limit) return {ReadFailure::Refused, {413, "body too large\n", true}};
  if (ec == boost::beast::error::timeout) return {ReadFailure::TimedOut};
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    // A request that breaks the protocol (a bad line, conflicting lengths, a bad chunk...).
    return {ReadFailure::Refused, {400, "bad request\n", true}};
  }
  return {ReadFailure::ClientGone};
}

std::optional<Refusal> refusalForHead(size_t fieldCount, bool hasTransferEncoding,
                                      std::string_view transferEncoding) {
  if (fieldCount > kMaxHeaderFields) return Refusal{431, "too many header fields\n", true};
  // Only a plain chunked body can be read; any other transfer coding would leave the body to be
  // read as the next request.
  if (hasTransferEncoding &&
      !boost::beast::iequals(
          boost::beast::string_view(transferEncoding.data(), transferEncoding.size()), "chunked")) {
    return Refusal{400, "unsupported transfer coding\n", true};
  }
  return std::nullopt;
}

namespace {

// The path of a target in absolute form ("https://host:port/versions"), which a server must take
// as the same resource (RFC 9112, 3.2.2): Wine's WinHTTP sends that form inside a proxy's tunnel.
// Any other target as it is.
std::string_view pathOf(std::string_view target) {
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (target.size() < scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i) {
      char c = target[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == scheme[i];
    }
    if (!same) continue;
    const size_t slash = target.find('/', scheme.size());
    // No path at all: the server's root, which serves nothing.
    return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target;
}

}  // namespace

Target routeOf(std::string_view method, std::string_view target) {
  const std::string_view rawTarget = pathOf(target);
  if (method == "POST" && rawTarget == kVersionsTarget) return {Route::Versions, {}};
  if (method != "GET" && method != "HEAD") return {};
  const std::string_view content = quill::kContentPrefix;
  if (rawTarget.substr(0, content.size()) == content) {
    std::string_view digest = rawTarget.substr(content.size());
    const std::string_view suffix = quill::kChunkIndexSuffix;
    const bool index =
        digest.size() > suffix.size() && digest.substr(digest.size() - suffix.size()) == suffix;
    if (index) digest.remove_suffix(suffix.size());
    if (!quill::isSha256Hex(digest)) return {};
    return {Route::Content, std::string(digest), index};
  }
  std::string_view prefix = kDownloadPrefix;
  if (rawTarget.substr(0, prefix.size()) != prefix) return {};
  std::string_view rest = rawTarget.substr(prefix.size());
  if (!releaseFileNamed(rest)) return {};
  return {Route::File, std::string(rest)};
}

bool isVersionsRequest(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.size() != 2) return false;
  auto os = doc.find("Os");
  auto game = doc.find("G");
  return os != doc.end() && game != doc.end() && os->is_string() && game->is_string() &&
         os->get_ref<const std::string&>() == "windows" &&
         game->get_ref<const std::string&>() == "quillmere";
}

}  // namespace quilldist
