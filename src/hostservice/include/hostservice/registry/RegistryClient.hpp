#pragma once
// Client of the OCI distribution protocol (libcurl, blocking; run it off event loops).
//
// One client talks to one registry host with the scheme the caller chooses. Credentials
// are anonymous, basic, or exchanged for a bearer token when the registry asks for one;
// they are never sent over plain http to a host other than loopback, and never logged.
// Thread-safe: each call uses its own connection; the token cache has its own lock.

#include <hostservice/Error.hpp>
#include <hostservice/oci/Types.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hostservice::registry {

enum class Scheme { http, https };
std::string_view schemeName(Scheme scheme);

struct BasicAuthentication {
  std::string username;
  std::string password;
};

// Errors of the registry client: an unexpected HTTP status (code notFound for 404,
// internalError otherwise) or a refusal to send credentials (code invalidArgument).
class RegistryError : public HostError {
 public:
  enum class Kind {
    unexpectedStatus,     // url, status, reason
    insecureCredentials,  // credentials refused over plain http
  };

  // message(): "HTTP request to <url> failed with response: <status> <phrase>. Reason: <reason or Unknown>"
  static RegistryError unexpectedStatus(std::string url, long status,
                                        std::optional<std::string> reason);
  static RegistryError insecureCredentials(std::string host);

  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  long status() const { return status_; }
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  RegistryError(ErrorCode code, std::string message, Kind kind, std::string url, long status,
                std::optional<std::string> reason);
  Kind kind_;
  std::string url_;
  long status_ = 0;
  std::optional<std::string> reason_;
};

// Standard reason phrase of an HTTP status ("Not Found"), empty when unknown.
std::string_view reasonPhrase(long status);
// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool isLoopbackHost(std::string_view host);

struct ClientOptions {
  std::string host;  // name or address, IPv6 in brackets or not
  Scheme scheme = Scheme::https;
  std::optional<std::uint16_t> port;
  std::optional<BasicAuthentication> authentication;
  std::string userAgent = "hostservice-registry/1";
  std::chrono::seconds connectTimeout{30};
  // A transfer that moves no byte for this long fails.
  std::chrono::seconds stallTimeout{60};
  std::size_t bufferSize = 4 * 1024 * 1024;
};

// Bytes moved so far in one transfer.
using ProgressHandler = std::function<void(std::uint64_t bytesSoFar)>;

class RegistryClient {
 public:
  // Throws HostError(invalidArgument) for a malformed host, and RegistryError
  // (insecureCredentials) for credentials with plain http to a non-loopback host.
  explicit RegistryClient(ClientOptions options);
  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  const ClientOptions& options() const { return options_; }
  // scheme "://" host [":" port]
  std::string baseUrl() const;

  // GET /v2/, authenticating when asked to. Throws on anything but success.
  void ping();

  // Descriptor of repository:tagOrDigest (media type, digest, size).
  oci::Descriptor resolve(std::string_view repository, std::string_view tagOrDigest);

  // The document behind a descriptor, verified against its digest and size.
  std::string fetchBytes(std::string_view repository, const oci::Descriptor& descriptor);
  oci::Index fetchIndex(std::string_view repository, const oci::Descriptor& descriptor);
  oci::Manifest fetchManifest(std::string_view repository, const oci::Descriptor& descriptor);
  oci::ImageConfig fetchConfig(std::string_view repository, const oci::Descriptor& descriptor);

  // Streams a blob into `destination` (a temporary file beside it, verified, then renamed).
  // On any failure nothing is left at `destination` nor beside it.
  void pullBlob(std::string_view repository, const oci::Descriptor& descriptor,
                const std::filesystem::path& destination, const ProgressHandler& progress = {});

  // True when the registry already holds the blob.
  bool blobExists(std::string_view repository, std::string_view digest);
  // Uploads a file as a blob unless the registry already holds it. The file's digest and
  // size are checked against the descriptor while it is sent. False when it was there already.
  bool pushBlob(std::string_view repository, const oci::Descriptor& descriptor,
                const std::filesystem::path& source, const ProgressHandler& progress = {});
  // PUT of a manifest or index under a tag or digest; returns the registry's digest.
  std::string pushManifest(std::string_view repository, std::string_view tagOrDigest,
                           std::string_view mediaType, std::string_view bytes);

  struct Impl;

 private:
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Largest manifest, index or configuration the client reads into memory.
inline constexpr std::size_t kMaxDocumentSize = 8 * 1024 * 1024;

}  // namespace hostservice::registry
