#pragma once
// A bounded attack on a distribution server on loopback, with honest load beside it, as anyone on
// the internet could mount it: connections that send their request head one byte a second,
// connections that send nothing at all (not even a TLS hello), each reopened when the server
// closes it, held open while players ask for /versions and download a component. Attackers and
// players come from different loopback addresses, as they would from different hosts, so that a
// per-client connection limit is met by the attackers only.
//
//   testsupport::Abuse abuse({.port = port});
//   abuse.start();                        // the attack connections, until stop()
//   testsupport::AbuseReport report = abuse.load(target, expectedBody, versionsBody);
//   abuse.stop();

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct AbuseOptions {
  int port = 0;
  int slowHeaders = 64;     // connections that send their head one byte a second
  int idle = 64;            // connections that send nothing
  int attackAddresses = 4;  // source addresses 127.0.2.N (slow) and 127.0.3.N (idle), N from 1
  int downloads = 50;       // concurrent downloads, each from its own address 127.0.1.N
  // The load runs at least this long (longer than the server's head deadline, so that attack
  // connections are closed and reopened during it), and until at least `minVersions` requests to
  // /versions were made (a machine busy with other work answers some slowly, and the samples must
  // still be enough to judge the answers by), and gives up after `bound`.
  std::chrono::milliseconds minLoad{12000};
  int minVersions = 20;
  std::chrono::milliseconds bound{90000};
};

struct AbuseReport {
  int attackOpen = 0;     // attack connections open when the downloads began
  int attackMinOpen = 0;  // the fewest open at any check during the load
  int attackOpened = 0;   // connections the attackers opened in all
  int attackClosedByServer = 0;
  int versionsAsked = 0;
  int versionsAnswered = 0;  // 200 with the expected record
  double versionsMedianMs = 0;
  double versionsMaxMs = 0;
  int downloadsCompleted = 0;  // 200 with the expected bytes
  int downloadsFailed = 0;
  double downloadsSeconds = 0;  // from the first start to the last end
  double loadSeconds = 0;
  std::string failures;  // the first few failures, for the test's message

  std::string summary() const;
};

class Abuse {
 public:
  explicit Abuse(AbuseOptions options);
  ~Abuse();
  Abuse(const Abuse&) = delete;
  Abuse& operator=(const Abuse&) = delete;

  // Opens the attack connections and keeps them open (reopening what the server closes) until
  // stop(). Returns once all are open or a few seconds have passed.
  void start();
  // Players under the attack: the downloads of `target` all at once, and one /versions request
  // every 250 ms from 127.0.0.1 until the downloads have ended, `minLoad` has passed and
  // `minVersions` were asked.
  AbuseReport load(const std::string& target, const std::string& expectedBody,
                   const std::string& expectedVersions);
  int attackOpenNow();
  void stop();

 private:
  struct AttackConnection;
  void attackLoop();
  bool open(AttackConnection& c);

  AbuseOptions options_;
  std::vector<std::unique_ptr<AttackConnection>> connections_;
  std::thread attacker_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> closedByServer_{0};
};

}  // namespace testsupport
