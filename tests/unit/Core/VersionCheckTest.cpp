/*
 * Drives the compatibility check with fake version sources and compares exit status and printed
 * text. An empty status means that start may go on, which holds for equal versions and for a
 * mismatch, which only warns. A source that throws gives status 1, with a fixed text for an
 * unreachable service and the error's own description otherwise. The last test covers two string
 * helpers apart from the check.
 */
#include <gtest/gtest.h>

#include <hostservice/Error.hpp>
#include <sstream>

#include "TestSupport.hpp"
#include "Utilities/Server/AppleContainerVersionCheck.hpp"

using namespace keelbridge;
using namespace keelbridge::AppleContainerVersionCheck;
namespace asio = boost::asio;
using hostservice::ErrorCode;
using hostservice::HostError;

namespace {

// The text is copied into the closure because the source is called after this function has
// returned. The coroutine reads it from there, so the source must outlive the awaitable it gave.
VersionSource reporting(std::string text) {
  return [text]() -> asio::awaitable<std::string> { co_return text; };
}
VersionSource failing(HostError error) {
  return [error]() -> asio::awaitable<std::string> {
    throw error;
    // Never reached, but it makes the lambda a coroutine, so the error comes out at the co_await
    // and not at the call.
    co_return std::string{};
  };
}

struct Result {
  // Empty when the check lets the start continue.
  std::optional<int> exitStatus;
  std::string out;
};
Result perform(VersionSource source) {
  std::ostringstream out;
  auto status = test::run(performCompatibilityCheck(std::move(source), out));
  return {status, out.str()};
}

const std::string unavailable =
    "❌ Apple Container compatibility check failed:\n   Error: Unable to connect to the Apple Container service. "
    "Check its status with `container system status` and start it with `container system start` if necessary.\n";

}  // namespace

TEST(VersionCheck, MatchingVersionsPass) {
  // The second text shows that the version is found inside a longer one; the output names just
  // 1.6.1.
  for (const char* text : {"1.6.1", "release 1.6.1 build 7"}) {
    auto r = perform(reporting(text));
    EXPECT_EQ(r.exitStatus, std::nullopt);
    EXPECT_EQ(r.out,
              "✅ Apple Container versions match: client 1.6.1 == server 1.6.1\n✅ Apple Container compatibility "
              "check passed\n");
  }
}

TEST(VersionCheck, MismatchWarnsAndContinues) {
  // The text v1.6.1 counts as a mismatch although its digits agree, and it is printed as detected,
  // prefix included.
  for (const char* detected : {"1.7.0", "v1.6.1"}) {
    auto r = perform(reporting(detected));
    EXPECT_EQ(r.exitStatus, std::nullopt);
    EXPECT_EQ(r.out, std::string("⚠️  Apple Container compatibility warning:\n   Apple Container version mismatch: "
                                 "detected ") +
                         detected +
                         " but this keelbridge binary requires 1.6.1. This version incompatibility will cause XPC "
                         "connection errors. Skip the check using --no-check-compatibility flag.\n   Continuing "
                         "anyway — most functionality works across nearby versions, but you may hit issues.\n");
  }
}

TEST(VersionCheck, UnreachableServiceEndsWithStatusOne) {
  // The last error has the general code internalError, so its message has to mark it as
  // unreachable; "disk on fire" below has the same code and is reported differently.
  for (const HostError& e : {HostError(ErrorCode::interrupted, "connection closed"),
                             HostError(ErrorCode::timeout, "slow"),
                             HostError(ErrorCode::internalError, "XPC timeout for request to ping")}) {
    auto r = perform(failing(e));
    EXPECT_EQ(r.exitStatus, 1) << e.what();
    EXPECT_EQ(r.out, unavailable) << e.what();
  }
}

TEST(VersionCheck, OtherFailuresReportTheirDescription) {
  HostError e(ErrorCode::internalError, "disk on fire");
  auto r = perform(failing(e));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, std::string("❌ Apple Container compatibility check failed:\n   Error: Failed to detect Apple "
                               "Container version: ") +
                       e.what() + "\n");

  auto plain = perform([]() -> asio::awaitable<std::string> {
    throw std::runtime_error("boom");
    co_return std::string{};
  });
  EXPECT_EQ(plain.exitStatus, 1);
  EXPECT_NE(plain.out.find("Failed to detect Apple Container version: boom"), std::string::npos);
}

TEST(VersionCheck, ErrorsCompareByCaseAndPayload) {
  EXPECT_EQ(VersionCheckError::incompatibleVersion("1.7.0", "1.6.1"),
            VersionCheckError::incompatibleVersion("1.7.0", "1.6.1"));
  EXPECT_FALSE(VersionCheckError::incompatibleVersion("1.7.0", "1.6.1") ==
               VersionCheckError::incompatibleVersion("1.8.0", "1.6.1"));
  EXPECT_FALSE(compatibilityAction(VersionCheckError::incompatibleVersion("a", "b")).mustExit);
  EXPECT_TRUE(compatibilityAction(VersionCheckError::appleContainerUnavailable()).mustExit);
}

TEST(HostHelpers, StripSubnetAndKernelName) {
  EXPECT_EQ(stripSubnetFromIP(std::string("192.168.64.3/24")), "192.168.64.3");
  EXPECT_EQ(stripSubnetFromIP(std::string("10.0.0.2")), "10.0.0.2");
  // Whatever precedes the slash is returned, even when that is nothing.
  EXPECT_EQ(stripSubnetFromIP(std::string("/24")), "");
  EXPECT_EQ(stripSubnetFromIP(std::nullopt), std::nullopt);
  EXPECT_EQ(kernelFileName("/some/dir/vmlinux-6.12"), "vmlinux-6.12");
  // A trailing slash does not hide the last component; a path of slashes alone has none and comes
  // back unchanged.
  EXPECT_EQ(kernelFileName("vmlinux/"), "vmlinux");
  EXPECT_EQ(kernelFileName("///"), "///");
}
