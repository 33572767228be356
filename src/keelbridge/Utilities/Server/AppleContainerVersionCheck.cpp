/*
 * Compares the version reported by the running host service with the one this binary expects, and
 * turns the result into printed text and an optional exit status. checkCompatibility() reports a
 * failure as a VersionCheckError; performCompatibilityCheck() catches it and lets
 * compatibilityAction() choose between a warning and an exit. A version mismatch only warns, while
 * a failed detection or an unreachable service ends in status 1. Two independent string helpers
 * for addresses and kernel paths follow.
 */
#include "Utilities/Server/AppleContainerVersionCheck.hpp"

#include <hostservice/Error.hpp>
#include <ostream>

#include "BuildInfo/BuildInfo.hpp"
#include "Utilities/Server/AppleContainerBootstrap.hpp"

namespace asio = boost::asio;

namespace keelbridge {
namespace AppleContainerVersionCheck {

VersionCheckError VersionCheckError::incompatibleVersion(std::string detected, std::string expected) {
  // The text has to be built before the return statement, which moves both strings away.
  std::string text = "Apple Container version mismatch: detected " + detected +
                     " but this keelbridge binary requires " + expected +
                     ". This version incompatibility will cause XPC connection errors. Skip the check using "
                     "--no-check-compatibility flag.";
  return VersionCheckError(Kind::incompatibleVersion, std::move(detected), std::move(expected), text);
}

VersionCheckError VersionCheckError::versionDetectionFailed(std::string text) {
  std::string description = "Failed to detect Apple Container version: " + text;
  // The raw failure text is stored where detected() reads it, so operator== distinguishes
  // detection failures with different texts.
  return VersionCheckError(Kind::versionDetectionFailed, std::move(text), "", description);
}

VersionCheckError VersionCheckError::appleContainerUnavailable() {
  return VersionCheckError(Kind::appleContainerUnavailable, "", "",
                           "Unable to connect to the Apple Container service. Check its status with `container "
                           "system status` and start it with `container system start` if necessary.");
}

asio::awaitable<void> checkCompatibility(VersionSource fetchAPIServerVersion, std::ostream& out,
                                         const std::string& expectedVersion) {
  std::optional<VersionCheckError> failure;
  try {
    std::string text = co_await fetchAPIServerVersion();
    // Without an x.y.z number in the reply, the whole reply is compared and shown in the error.
    // "release 1.2.3 (abc)" is compared as "1.2.3".
    std::string detected = AppleContainerBootstrap::firstVersionIn(text).value_or(text);
    if (detected != expectedVersion) throw VersionCheckError::incompatibleVersion(detected, expectedVersion);
    out << "✅ Apple Container versions match: client " << expectedVersion << " == server " << detected
        << std::endl;
  } catch (const VersionCheckError& e) {
    // This handler must stay ahead of the std::exception one: VersionCheckError derives from
    // std::runtime_error, and a mismatch would otherwise be reported as a failed detection.
    failure = e;
  } catch (const hostservice::HostError& e) {
    using hostservice::ErrorCode;
    // An internal error counts as unreachable only if its message begins with the time-out text;
    // rfind() with position 0 tests just the start. Other codes become detection failures.
    bool unreachable = e.code() == ErrorCode::interrupted || e.code() == ErrorCode::timeout ||
                       (e.code() == ErrorCode::internalError && e.message().rfind("XPC timeout for request", 0) == 0);
    failure = unreachable ? VersionCheckError::appleContainerUnavailable()
                          : VersionCheckError::versionDetectionFailed(e.what());
  } catch (const std::exception& e) {
    failure = VersionCheckError::versionDetectionFailed(e.what());
  }
  if (failure) throw *failure;
}

Action compatibilityAction(const VersionCheckError& error) {
  if (error.kind() == VersionCheckError::Kind::incompatibleVersion)
    return {std::string("⚠️  Apple Container compatibility warning:\n   ") + error.what() +
                "\n   Continuing anyway — most functionality works across nearby versions, but you may hit issues.",
            false};
  return {std::string("❌ Apple Container compatibility check failed:\n   Error: ") + error.what(), true};
}

asio::awaitable<std::optional<int>> performCompatibilityCheck(VersionSource fetchAPIServerVersion,
                                                              std::ostream& out) {
  std::optional<VersionCheckError> failure;
  try {
    // The expected version is passed by reference, and awaiting within the same expression keeps
    // it alive until the check is done.
    co_await checkCompatibility(std::move(fetchAPIServerVersion), out, getAppleContainerVersion());
    out << "✅ Apple Container compatibility check passed" << std::endl;
  } catch (const VersionCheckError& e) {
    failure = e;
  }
  if (!failure) co_return std::nullopt;
  auto action = compatibilityAction(*failure);
  out << action.text << std::endl;
  // nullopt tells the caller to carry on, which is also the result after a mismatch warning.
  co_return action.mustExit ? std::optional<int>(1) : std::nullopt;
}

}  // namespace AppleContainerVersionCheck

std::optional<std::string> stripSubnetFromIP(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  // Without a "/", find() returns npos and substr() keeps the whole address.
  return address->substr(0, address->find('/'));
}

std::string kernelFileName(const std::string& kernelPath) {
  std::string last;
  std::size_t start = 0;
  while (start <= kernelPath.size()) {
    std::size_t end = kernelPath.find('/', start);
    if (end == std::string::npos) end = kernelPath.size();
    // Empty pieces are skipped, so a trailing slash does no harm: "/boot/vmlinux/" yields "boot",
    // then "vmlinux", and the empty end leaves "vmlinux" in place.
    if (end > start) last = kernelPath.substr(start, end - start);
    // After the final piece `end` equals the size, so this step takes `start` beyond it and ends
    // the loop.
    start = end + 1;
  }
  // Applies to an empty path or one made of slashes alone: "/" comes back as "/".
  return last.empty() ? kernelPath : last;
}

}  // namespace keelbridge
