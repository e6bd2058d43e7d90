#include "download.h"

namespace quill {

std::shared_ptr<VerifUpdate> makeCompletionRecord() {
  auto record = std::make_shared<VerifUpdate>();
  record->ended = true;
  return record;
}

}  // namespace quill
