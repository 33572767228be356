#pragma once
// Compares the running host service's version with the one this server is built against,
// plus two small host-service helpers.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

namespace keelbridge {

namespace AppleContainerVersionCheck {

class VersionCheckError : public std::runtime_error {
 public:
  enum class Kind { incompatibleVersion, versionDetectionFailed, appleContainerUnavailable };

  static VersionCheckError incompatibleVersion(std::string detected, std::string expected);
  static VersionCheckError versionDetectionFailed(std::string text);
  static VersionCheckError appleContainerUnavailable();

  Kind kind() const noexcept { return kind_; }
  const std::string& detected() const noexcept { return a_; }
  const std::string& expected() const noexcept { return b_; }
  bool operator==(const VersionCheckError& o) const { return kind_ == o.kind_ && a_ == o.a_ && b_ == o.b_; }

 private:
  VersionCheckError(Kind kind, std::string a, std::string b, const std::string& description)
      : std::runtime_error(description), kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_, b_;
};

// Returns the host service's version text; may throw.
using VersionSource = std::function<boost::asio::awaitable<std::string>()>;

struct Action {
  std::string text;
  bool mustExit;
};

// Prints the match line on success; throws VersionCheckError otherwise.
boost::asio::awaitable<void> checkCompatibility(VersionSource fetchAPIServerVersion, std::ostream& out,
                                                const std::string& expectedVersion);
Action compatibilityAction(const VersionCheckError& error);
// Runs the check and prints its result; returns the exit status the process must end with
// (1) or nullopt to continue.
boost::asio::awaitable<std::optional<int>> performCompatibilityCheck(VersionSource fetchAPIServerVersion,
                                                                     std::ostream& out);

}  // namespace AppleContainerVersionCheck

// "192.168.64.3/24" -> "192.168.64.3".
std::optional<std::string> stripSubnetFromIP(const std::optional<std::string>& address);

// Last non-empty "/"-separated piece of a kernel path; the path itself when it has none.
std::string kernelFileName(const std::string& kernelPath);

}  // namespace keelbridge
