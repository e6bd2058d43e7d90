/*
 * Puts a server under hostile and ordinary load at once and measures how the ordinary clients
 * fare. start() runs a thread that holds slow and idle TLS connections open and replaces those
 * that drop, until stop(). Meanwhile load() runs the downloads in parallel threads and times
 * /versions requests from the calling thread, then returns the figures. The two sides share only
 * the atomic counters; the connections belong to the attack thread until stop() has joined it.
 */
#include "abuse.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <sstream>

#include "tls_connection.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A null tls means not connected, which attackLoop() takes as the sign to open it again. sent
// counts the bytes since the last opening.
struct Abuse::AttackConnection {
  bool slow = false;
  std::string source;
  std::unique_ptr<TlsConnection> tls;
  size_t sent = 0;
};

namespace {
// What a slow client sends, one byte at a time: a head that never ends.
const std::string kSlowHead =
    "GET /versions HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow\r\nX-Padding: "
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
}  // namespace

std::string AbuseReport::summary() const {
  std::ostringstream s;
  s << "attack: " << attackOpen << " connections open when the downloads began (fewest during the "
    << "load " << attackMinOpen << "), " << attackOpened << " opened in all, "
    << attackClosedByServer << " closed by the server; /versions: " << versionsAnswered << " of "
    << versionsAsked << " answered, median " << versionsMedianMs << " ms, slowest " << versionsMaxMs
    << " ms; downloads: " << downloadsCompleted << " completed, " << downloadsFailed
    << " failed, in " << downloadsSeconds << " s; load ran " << loadSeconds << " s";
  return s.str();
}

Abuse::Abuse(AbuseOptions options) : options_(options) {
  for (int i = 0; i < options_.slowHeaders + options_.idle; ++i) {
    auto c = std::make_unique<AttackConnection>();
    c->slow = i < options_.slowHeaders;
    // Slow and idle connections each go round their own addresses: with attackAddresses 2, five
    // slow ones end in 1, 2, 1, 2, 1. It must be at least 1 if there are connections.
    int n = (c->slow ? i : i - options_.slowHeaders) % options_.attackAddresses + 1;
    c->source = (c->slow ? "127.0.2." : "127.0.3.") + std::to_string(n);
    connections_.push_back(std::move(c));
  }
}

Abuse::~Abuse() {
  stop();
}

bool Abuse::open(AttackConnection& c) {
  c.tls = std::make_unique<TlsConnection>(options_.port, c.source, c.slow, 3s);
  c.sent = 0;
  // Counts attempts, whereas open_ counts those that succeeded.
  ++opened_;
  if (!c.tls->ok()) {
    c.tls.reset();
    return false;
  }
  ++open_;
  return true;
}

// Waits at most 10 seconds for all connections and then returns regardless, so attackOpenNow()
// tells how many there are. stop() leaves stopping_ set, so an Abuse runs only once.
void Abuse::start() {
  attacker_ = std::thread([this] { attackLoop(); });
  auto until = Clock::now() + 10s;
  while (open_.load() < static_cast<int>(connections_.size()) && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
}

int Abuse::attackOpenNow() {
  return open_.load();
}

void Abuse::attackLoop() {
  for (auto& c : connections_) {
    if (stopping_) break;
    open(*c);
  }
  auto nextByte = Clock::now() + 1s;
  while (!stopping_) {
    // Decided once per pass, so all slow connections get their byte in the same pass.
    bool sendNow = Clock::now() >= nextByte;
    if (sendNow) nextByte += 1s;

    for (auto& c : connections_) {
      if (stopping_) break;
      if (c->tls && c->tls->closedByPeer()) {
        c->tls.reset();
        --open_;
        ++closedByServer_;
      }
      if (!c->tls) {
        open(*c);
        continue;
      }
      if (c->slow && sendNow) {
        // The index wraps round to the start of the head. No blank line arises at the seam either,
        // so the request stays unfinished.
        if (!c->tls->send(std::string(1, kSlowHead[c->sent % kSlowHead.size()]))) {
          c->tls.reset();
          --open_;
          ++closedByServer_;
          continue;
        }
        ++c->sent;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
}

void Abuse::stop() {
  stopping_ = true;
  // The thread must end before the connections are reset, as it uses them without a lock. The
  // joinable() test lets the destructor call stop() again, or without a start().
  if (attacker_.joinable()) attacker_.join();
  for (auto& c : connections_) c->tls.reset();
  open_ = 0;
}

AbuseReport Abuse::load(const std::string& target, const std::string& expectedBody,
                        const std::string& expectedVersions) {
  AbuseReport report;
  report.attackOpen = open_.load();
  report.attackMinOpen = report.attackOpen;
  std::mutex mutex;
  auto note = [&](const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps about eight lines, so a server that fails throughout does not flood the report.
    if (std::count(report.failures.begin(), report.failures.end(), '\n') < 8) {
      report.failures += failure + "\n";
    }
  };

  auto loadStart = Clock::now();
  // Starts at the full count, so the loop below cannot see zero before the threads have begun.
  std::atomic<int> downloadsLeft{options_.downloads};
  Clock::time_point firstStart = Clock::time_point::max(), lastEnd{};
  std::vector<std::thread> downloads;
  for (int i = 0; i < options_.downloads; ++i) {
    // i is copied because the loop goes on changing it; the other locals are shared by reference
    // and outlive the threads through the join below.
    downloads.emplace_back([&, i] {
      // Players download on their own machines: here their decryption must not starve the
      // thread that measures /versions, so it yields to it. Not to the lowest priority: beside
      // other work at the normal one (a CPU hog on each core), fifty threads at nice 19 got so
      // little of the processors that their handshakes outlasted the servers' handshake deadline.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      std::string source = "127.0.1." + std::to_string(i + 1);
      auto start = Clock::now();
      TlsConnection c(options_.port, source, true, 30s);
      RawReply r;
      if (c.ok() && c.send(rawRequest("GET", target))) r = c.readReply();
      auto end = Clock::now();
      bool good = r.status == 200 && r.body.size() == expectedBody.size() && r.body == expectedBody;
      {
        // The lock ends with this block, before note() takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(mutex);
        firstStart = std::min(firstStart, start);
        lastEnd = std::max(lastEnd, end);
        (good ? report.downloadsCompleted : report.downloadsFailed)++;
      }
      if (!good) {
        note("download from " + source + ": " + (c.ok() ? "" : c.error() + " ") + "status " +
             std::to_string(r.status) + ", " + std::to_string(r.body.size()) + " of " +
             std::to_string(expectedBody.size()) + " bytes");
      }
      --downloadsLeft;
    });
  }

  std::vector<double> latencies;
  // Runs until the downloads are done and both minimums are met, but starts no request once bound
  // has passed.
  while ((downloadsLeft.load() > 0 || Clock::now() - loadStart < options_.minLoad ||
          report.versionsAsked < options_.minVersions) &&
         Clock::now() - loadStart < options_.bound) {
    auto start = Clock::now();
    TlsConnection c(options_.port, "127.0.0.1", true, 5s);
    RawReply r;
    if (c.ok() && c.send(rawRequest("POST", "/versions", R"({"Os":"windows","G":"quillmere"})"))) {
      r = c.readReply();
    }
    double ms = millis(Clock::now() - start);

    ++report.versionsAsked;
    // Failed requests count too, so timeouts push up the median and the maximum.
    latencies.push_back(ms);
    if (r.status == 200 && r.body == expectedVersions) {
      ++report.versionsAnswered;
    } else {
      note("/versions: " + (c.ok() ? "" : c.error() + " ") + "status " + std::to_string(r.status) +
           " after " + std::to_string(static_cast<int>(ms)) + " ms");
    }
    // Sampled once per request, so a shorter dip can go unnoticed.
    report.attackMinOpen = std::min(report.attackMinOpen, open_.load());
    // Keeps requests 250 ms apart from start to start; after a slower one the next follows at
    // once.
    std::this_thread::sleep_until(start + 250ms);
  }
  for (auto& t : downloads) t.join();
  report.loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  // Without downloads the initial values make this false, and no time span is computed.
  if (lastEnd > firstStart) {
    report.downloadsSeconds = std::chrono::duration<double>(lastEnd - firstStart).count();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // For an even count this is the upper of the two middle values: of four, the third smallest.
    report.versionsMedianMs = latencies[latencies.size() / 2];
    report.versionsMaxMs = latencies.back();
  }
  report.attackOpened = opened_.load();
  report.attackClosedByServer = closedByServer_.load();
  return report;
}

}  // namespace testsupport
