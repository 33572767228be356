#pragma once
// Registry log-in (POST /auth): checks the credentials with a ping of the registry, then has
// the host service's `container` tool store them. The password travels only on the tool's
// standard input and is never logged; log lines name the server address only.
//
// A plain value; any number of logins may run at once (each starts its own process).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace keelbridge {

class ClientRegistryError : public std::runtime_error {
 public:
  enum class Kind { storageError, invalidServerAddress, invalidCredentials };

  explicit ClientRegistryError(Kind kind, std::string message = {});
  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

class ClientRegistryProtocol {
 public:
  virtual ~ClientRegistryProtocol() = default;
  // Gives the identity token, always empty. Throws ClientRegistryError.
  virtual boost::asio::awaitable<std::string> login(std::string serverAddress, std::string username,
                                                    std::string password, spdlog::logger& logger) = 0;
};

class ClientRegistryService final : public ClientRegistryProtocol {
 public:
  // Identity under which the host service keeps registry credentials; the login does not read it.
  std::string keychainEntryId;
  // The host service's `dns.domain`: names under it are registries on plain http.
  std::optional<std::string> internalDnsDomain;
  // The `container` tool; none: found on PATH and in the usual directories.
  std::optional<std::string> containerToolPath;

  boost::asio::awaitable<std::string> login(std::string serverAddress, std::string username,
                                            std::string password, spdlog::logger& logger) override;
  boost::asio::awaitable<void> storeCredentials(std::string serverAddress, std::string username,
                                                std::string password, spdlog::logger& logger) const;

  // Where the registry check goes: host (no brackets), port, and whether to use plain http,
  // by the same rule and port that pulls and pushes use. Throws invalidServerAddress.
  struct CheckTarget {
    std::string host;
    std::optional<std::uint16_t> port;
    bool plainHttp = false;
    bool operator==(const CheckTarget&) const = default;
  };
  static CheckTarget checkTarget(const std::string& serverAddress,
                                 const std::optional<std::string>& internalDnsDomain);
  // The tool's arguments; the user name and the address can never be read as options.
  static std::vector<std::string> loginArguments(const std::string& serverAddress, const std::string& username);
  // The address the tool stores: the public registry's legacy index URL becomes its host name.
  static std::string mappedServerAddress(const std::string& serverAddress);
  // Runs the tool once with the password and a line feed on its standard input (blocking).
  static void runContainerRegistryLogin(const std::string& tool, const std::string& serverAddress,
                                        const std::string& username, const std::string& password);

 private:
  boost::asio::awaitable<void> testRegistry(std::string serverAddress, std::string username,
                                            std::string password) const;
};

}  // namespace keelbridge
