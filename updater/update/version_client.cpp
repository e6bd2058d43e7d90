/*
 * Asks an origin for the latest versions with a small JSON POST to its /versions path, and passes
 * the result on through versionsChan. The request text is built first, then the answer is gathered
 * under a size limit while it arrives, and only a complete 200 answer reaches parseVersions.
 * Failures travel back as error texts until getRespVersionsFrom logs them and sends an empty
 * message instead.
 */
#include "update/version_client.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

#include "base/log.h"
#include "config.h"
#include "update/progress.h"

namespace quill {

Result<std::string> marshalRequestVersions(const RequestVersions& request) {
  try {
    // ordered_json keeps insertion order, so Os is written before G; plain json would sort the
    // keys and put G first.
    nlohmann::ordered_json body;
    body["Os"] = request.Os;
    body["G"] = request.Game;
    // dump() throws on a string that is not valid UTF-8, which the catch turns into an error
    // result.
    return Result<std::string>::success(body.dump());
  } catch (const std::exception&) {
    return Result<std::string>::failure("failed to marshal request version");
  }
}

Result<RespQuillmereVersions> getLatestVersionFrom(HttpsClient& client, const std::string& origin) {
  using R = Result<RespQuillmereVersions>;
  Result<std::string> request = marshalRequestVersions(RequestVersions{});
  if (!request.ok()) return R::failure(*request.error);

  int status = 0;
  std::string body;
  std::optional<std::string> tooLong;
  auto refuseLength = [&](uint64_t length) {
    tooLong = "the answer is longer than " + std::to_string(kMaxVersionsAnswer) + " bytes (" +
              std::to_string(length) + (length > kMaxVersionsAnswer ? "" : " or more") + ")";
    return false;
  };
  HttpsOutcome outcome = client.post(
      origin + "/versions", request.value, "application/json",
      [&](const HttpsHead& head) {
        status = head.status;
        if (status != 200) return false;  // any other answer fails on its code alone
        if (head.contentLength && *head.contentLength > kMaxVersionsAnswer) {
          return refuseLength(*head.contentLength);
        }
        return true;
      },
      [&](const char* data, size_t size) {
        // Checked before appending, so body never grows past the limit even when no length was
        // announced; an answer of exactly the limit is accepted.
        if (body.size() + size > kMaxVersionsAnswer) return refuseLength(body.size() + size);
        body.append(data, size);
        return true;
      },
      kVersionsTimeLimit,
      // However it is framed: the decoder refuses a text cut short, as a JSON object ends with its
      // own closing brace.
      BodyEnd::SelfDelimited);
  switch (outcome.kind) {
    case HttpsOutcome::Kind::NoResponse:
      return R::failure("failed to get version. " + outcome.error);
    case HttpsOutcome::Kind::ReadError:
      return R::failure("failed to get verison, failed to read body. " + outcome.error);
    // Stopped means a callback above returned false: status or tooLong then holds the reason, and
    // both are tested before body is parsed.
    case HttpsOutcome::Kind::Stopped:
    case HttpsOutcome::Kind::Complete:
      break;
  }
  if (status != 200) {
    return R::failure("failed to get verison, resp status incorrect, " + std::to_string(status));
  }
  if (tooLong) return R::failure("failed to get verison, failed to read body. " + *tooLong);
  return parseVersions(body);
}

Result<RespQuillmereVersions> getLatestVersion() {
  return getLatestVersionFrom(sharedClient(), config::kDistributionOrigin);
}

void getRespVersionsFrom(HttpsClient& client, const std::string& origin) {
  Result<RespQuillmereVersions> latest = getLatestVersionFrom(client, origin);
  // One message either way, made before the one send: sent from std::nullopt, GCC 12 at -O3 takes
  // the empty record's texts for uninitialised (-Werror=maybe-uninitialized, a false alarm).
  std::optional<RespQuillmereVersions> message;
  if (latest.ok()) {
    message = std::move(latest.value);
  } else {
    logln("Failed to get latest, error: ", *latest.error);
  }
  // Sent after a failure too, so each call that returns gives the receiver one message.
  versionsChan.send(std::move(message));
}

void getRespVersions() {
  getRespVersionsFrom(sharedClient(), config::kDistributionOrigin);
}

}  // namespace quill
