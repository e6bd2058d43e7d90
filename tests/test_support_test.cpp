// The test support that the other tests lean on for ports and for what detached children write.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "child.h"
#include "ports.h"
#include "proc_support.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ReservedPort, NoTwoAliveAtOnceShareAPortAndAServerCanListenOnIt) {
  testsupport::ReservedPort a;
  testsupport::ReservedPort b;
  EXPECT_NE(a.number(), b.number());
  EXPECT_EQ(a.origin(), "https://localhost:" + std::to_string(a.number()));
  testsupport::TestServer server({.port = a.number()});
  EXPECT_EQ(server.port(), a.number());
}

// One port from the environment that another program listens on: one line that says so.
TEST(ReservedPort, APortFromTheEnvironmentThatIsTakenIsSaidSo) {
  testsupport::TestServer other;  // "another program"
  const std::string port = std::to_string(other.port());
  setenv("QUILLMERE_TEST_PORTS", port.c_str(), 1);
  try {
    testsupport::ReservedPort reserved;
    ADD_FAILURE() << "reserved " << reserved.number();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("QUILLMERE_TEST_PORTS=" + port), std::string::npos) << what;
    EXPECT_NE(what.find("127.0.0.1:" + port + ": Address already in use"), std::string::npos)
        << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
  setenv("QUILLMERE_TEST_PORTS", "70000", 1);
  EXPECT_THROW(testsupport::ReservedPort(), std::runtime_error);
  unsetenv("QUILLMERE_TEST_PORTS");
}

// What a detached child writes late is there once the processes working in its folder are gone;
// one that does not end is named when the wait gives up.
TEST(ProcessesEndedIn, WaitsForDetachedChildrenAndNamesThoseLeft) {
  testsupport::ScratchDir dir;
  testsupport::run({"/bin/sh", "-c", "(sleep 0.5; echo late > written) >/dev/null 2>&1 &"},
                   {dir.path().string(), {}});
  ASSERT_TRUE(testsupport::processesEndedIn(dir.path()));
  EXPECT_EQ(testsupport::readFile(dir / "written"), "late\n");

  fs::create_directory(dir / "below");
  testsupport::Child lingering({"/bin/sh", "-c", "touch started; exec sleep 600"},
                               {(dir / "below").string(), {}});
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(dir / "below" / "started"); }));
  testing::AssertionResult ended = testsupport::processesEndedIn(dir.path(), 200ms);
  ASSERT_FALSE(ended);
  const std::string message = ended.message();
  EXPECT_NE(message.find("to end; still there:"), std::string::npos) << message;
  EXPECT_NE(message.find(std::to_string(lingering.pid()) + " sleep 600"), std::string::npos)
      << message;
}

}  // namespace
