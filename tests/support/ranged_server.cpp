/*
 * Answers requests for a held file by the Range and If-Range headers they carry, and can cut,
 * stall or falsify an answer. For each request the TLS server calls respond(), which takes the
 * next plan, offers the request to liar_ and otherwise has answer() turn file, head and plan into
 * steps. plan(), serve() and lie() change the state that respond() reads, under the same mutex, so
 * a test may call them between requests while the server runs.
 */
#include "ranged_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

namespace testsupport {

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string httpDateNow() {
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

}  // namespace

std::optional<std::string> requestHeader(const std::string& head, const std::string& name) {
  const std::string wanted = lower(name) + ":";
  // Starting at the first line end skips the request line. The loop stops at the line end that
  // closes the head, and the first header of that name wins.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      size_t first = value.find_first_not_of(' ');
      // A header that is present but blank gives the empty text, not nullopt.
      return first == std::string::npos ? "" : value.substr(first);
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<uint64_t> rangeStart(const std::string& head) {
  std::optional<std::string> range = requestHeader(head, "Range");
  // An empty value fails the prefix test first, so back() is not reached on an empty string.
  if (!range || range->rfind("bytes=", 0) != 0 || range->back() != '-') return std::nullopt;
  // For "bytes=400-", 10 characters long, this takes 3 characters from position 6: "400".
  return std::stoull(range->substr(6, range->size() - 7));
}

// server_ is the last member, so its threads start after the state respond() uses exists, and are
// joined before that state is destroyed.
RangedServer::RangedServer(ServedFile file)
    : file_(std::move(file)),
      server_(Responder([this](const std::string& head) { return respond(head); })) {}

void RangedServer::plan(std::vector<Plan> plans) {
  // Plans not yet used are dropped, not queued behind the new ones.
  std::lock_guard<std::mutex> lock(mutex_);
  plans_.assign(plans.begin(), plans.end());
}

void RangedServer::serve(ServedFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = std::move(file);
}

void RangedServer::lie(
    std::function<std::optional<std::vector<Step>>(const ServedFile&, const std::string&)> liar) {
  std::lock_guard<std::mutex> lock(mutex_);
  liar_ = std::move(liar);
}

uint64_t RangedServer::bodyBytesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::vector<Step> RangedServer::answer(const ServedFile& file, const std::string& head,
                                       const Plan& plan, uint64_t& bodyBytes) {
  const uint64_t size = file.body.size();
  std::vector<std::string> headers;
  if (!file.etag.empty()) headers.push_back("ETag: " + file.etag);
  if (!file.lastModified.empty()) headers.push_back("Last-Modified: " + file.lastModified);
  headers.push_back("Date: " + (file.date.empty() ? httpDateNow() : file.date));
  std::optional<uint64_t> from = rangeStart(head);
  std::optional<std::string> ifRange = requestHeader(head, "If-Range");
  // A Range alone is not enough: without an If-Range equal to the ETag or Last-Modified held, the
  // whole file is sent with status 200.
  bool confirmed = from && ifRange &&
                   ((!file.etag.empty() && *ifRange == file.etag) ||
                    (!file.lastModified.empty() && *ifRange == file.lastModified));
  bodyBytes = 0;
  // This also catches every confirmed range on an empty file, so size - 1 below cannot wrap
  // around.
  if (confirmed && *from >= size) {
    headers.push_back("Content-Range: bytes */" + std::to_string(size));
    headers.push_back("Content-Length: 0");
    return {Step::send(responseHead("HTTP/1.1 416 Range Not Satisfiable", headers))};
  }
  uint64_t first = confirmed ? *from : 0;
  // The length promised ignores the cut, which is how a client can tell that the body came up
  // short.
  headers.push_back("Content-Length: " + std::to_string(size - first));
  std::string status = "HTTP/1.1 200 OK";
  if (confirmed) {
    status = "HTTP/1.1 206 Partial Content";
    headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" +
                      std::to_string(size - 1) + "/" + std::to_string(size));
  }
  // With 1000 bytes, a range from 400 and a cut at 700, 600 bytes are announced and 300 sent. A
  // cut before the range's start sends only the head.
  uint64_t end = plan.cut ? std::clamp(*plan.cut, first, size) : size;
  bodyBytes = end - first;
  std::vector<Step> steps{
      Step::send(responseHead(status, headers) + file.body.substr(first, end - first))};
  if (plan.stall) steps.push_back(Step::pause(std::chrono::minutes(5)));
  // Whole: the connection then ends cleanly; cut: abruptly, as a lost link would.
  if (!plan.cut) steps.push_back(Step::closeNotify());
  return steps;
}

std::vector<Step> RangedServer::respond(const std::string& head) {
  std::lock_guard<std::mutex> lock(mutex_);
  Plan plan;
  // A plan is used up even when liar_ then answers the request.
  if (!plans_.empty()) {
    plan = plans_.front();
    plans_.pop_front();
  }
  if (liar_) {
    std::optional<std::vector<Step>> lies = liar_(file_, head);
    if (lies) return *lies;
  }
  uint64_t bytes = 0;
  std::vector<Step> steps = answer(file_, head, plan, bytes);
  // Counts the bytes scripted for honest answers, before they are written; those of lies are left
  // out.
  sent_ += bytes;
  return steps;
}

}  // namespace testsupport
