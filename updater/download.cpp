#include "download.h"

#include <optional>

#include "log.h"
#include "state.h"

namespace quill {

std::shared_ptr<VerifUpdate> makeCompletionRecord() {
  auto record = std::make_shared<VerifUpdate>();
  record->ended = true;
  return record;
}

Result<uint64_t> downLoadExec(HttpsClient& client, const std::string& url,
                              const std::shared_ptr<VerifUpdate>& record, const BodySink& sink) {
  std::optional<std::string> statusError;
  uint64_t received = 0;
  HttpsOutcome outcome = client.get(
      url,
      [&](const HttpsHead& head) {
        if (head.status != 200) {
          statusError = format("server returned: %v", head.statusText);
          return false;
        }
        record->total_size = head.contentLength ? static_cast<double>(*head.contentLength) : -1.0;
        record->received_size = 0;
        record->ended = false;
        return true;
      },
      [&](const char* data, size_t size) {
        if (!sink(data, size)) return false;
        received += size;
        record->received_size = static_cast<double>(received);
        // Never waits for the loop: a transfer tied to the frames would go at their pace. The loop
        // draws the record's sizes afresh on every tick, so it only needs to hold the record.
        progressChan.offer(record);
        return true;
      });
  switch (outcome.kind) {
    case HttpsOutcome::Kind::Complete:
      return Result<uint64_t>::success(received);
    case HttpsOutcome::Kind::Stopped:
      return Result<uint64_t>::failure(statusError.value_or("download stopped"));
    case HttpsOutcome::Kind::NoResponse:
    case HttpsOutcome::Kind::ReadError:
      break;
  }
  return Result<uint64_t>::failure(outcome.error);
}

Result<uint64_t> downLoadExec(const std::string& url, const std::shared_ptr<VerifUpdate>& record,
                              const BodySink& sink) {
  return downLoadExec(sharedClient(), url, record, sink);
}

}  // namespace quill
