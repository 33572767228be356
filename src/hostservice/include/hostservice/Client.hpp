#pragma once
// Client interfaces of the host service. Every operation is an asio coroutine run on the
// caller's executor; failures are thrown as HostError. Descriptors handed to an operation
// are owned by the host service from then on (the caller's handles are released).
//
// `ClientFactory` makes the clients: `connect()` gives the real one (the daemon's socket);
// tests inject the in-memory fake of hostservice_fake.
//
// GCC 12 miscompiles an aggregate temporary inside a co_await expression (it frees the
// temporary's members twice). The records passed here have constructors, so they are not
// aggregates; keep it that way, and name an oci::Platform before passing it.

#include <hostservice/Container.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/Image.hpp>
#include <hostservice/SystemConfiguration.hpp>
#include <hostservice/UniqueFd.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hostservice {

template <class T>
using Task = boost::asio::awaitable<T>;

// Standard input, output and error; each may be absent.
class Stdio {
 public:
  Stdio() = default;
  Stdio(UniqueFd in, UniqueFd out, UniqueFd err) : fds_{std::move(in), std::move(out), std::move(err)} {}
  UniqueFd& operator[](std::size_t i) { return fds_[i]; }
  const UniqueFd& operator[](std::size_t i) const { return fds_[i]; }
  auto begin() { return fds_.begin(); }
  auto end() { return fds_.end(); }

 private:
  std::array<UniqueFd, 3> fds_;
};

using ProgressHandler = std::function<void(const std::vector<ProgressEvent>&)>;

struct HealthStatus {
  std::string version;                // "1.6.1" unless overridden
  std::filesystem::path appRoot;      // the data directory
  std::filesystem::path installRoot;  // where the service's programs live
};

// A process of a container: the init process (from bootstrap) or one created in it.
class ClientProcess {
 public:
  virtual ~ClientProcess() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& containerId() const = 0;
  virtual Task<void> start() = 0;
  // The exit status; every waiter gets it. `timeout` none waits without bound.
  virtual Task<std::int32_t> wait(std::optional<std::chrono::seconds> timeout = std::nullopt) = 0;
  virtual Task<void> resize(TerminalSize size) = 0;
  virtual Task<void> kill(std::string signal) = 0;
};

class ContainerClient {
 public:
  virtual ~ContainerClient() = default;

  // Every container, whatever its state.
  virtual Task<std::vector<ContainerSnapshot>> list() = 0;
  virtual Task<ContainerSnapshot> get(std::string id) = 0;
  // Fails with `exists` ("container with id <id> already exists") on a name clash. Gives the
  // warnings of the creation: a limit the host cannot apply, which the container runs without.
  virtual Task<std::vector<std::string>> create(ContainerConfiguration configuration, ContainerCreateOptions options,
                                                Kernel kernel) = 0;
  // Prepares the container to run (its rootfs.ext4 exists from here on) and gives its init
  // process, not yet started. `dynamicEnv` is merged over the init process's environment.
  virtual Task<std::shared_ptr<ClientProcess>> bootstrap(
      std::string id, Stdio stdio, std::map<std::string, std::string> dynamicEnv = {}) = 0;
  // A new process in a running container, not yet started.
  virtual Task<std::shared_ptr<ClientProcess>> createProcess(std::string containerId,
                                                             std::string processId,
                                                             ProcessConfiguration configuration,
                                                             Stdio stdio) = 0;
  virtual Task<void> stop(std::string id, ContainerStopOptions options = {}) = 0;
  virtual Task<void> kill(std::string id, std::string signal) = 0;
  virtual Task<void> remove(std::string id, bool force = false) = 0;
  // Exit status of the init process.
  virtual Task<std::int32_t> wait(std::string id) = 0;
  virtual Task<void> resize(std::string id, TerminalSize size) = 0;
  // Feeds `input` to the running container's init process, into its terminal or its held-open
  // standard input, until `input` ends. invalidState when that standard input is not open.
  virtual Task<void> attachStdin(std::string id, UniqueFd input) = 0;
  // Readable handles of the container's logs; the first is the merged output log, read
  // from its start.
  virtual Task<std::vector<UniqueFd>> logs(std::string id) = 0;
  virtual Task<ContainerStats> stats(std::string id) = 0;
  // A connected stream to a TCP port inside the container.
  virtual Task<UniqueFd> dial(std::string id, std::uint16_t port) = 0;
  // Copies a host file into the running container, owned by `owner` (root when none). A
  // container booted but not started yet gets it in its root image or in the volume mounted
  // over that path, where its start finds it.
  virtual Task<void> copyIn(std::string id, std::filesystem::path hostPath, std::string guestPath,
                            std::uint32_t mode, bool createParents, std::optional<FileOwner> owner = std::nullopt) = 0;
};

class ImageClient {
 public:
  virtual ~ImageClient() = default;

  virtual Task<std::vector<ImageRecord>> list() = 0;
  // Fails with notFound when no image has that reference.
  virtual Task<ImageRecord> get(std::string reference) = 0;
  // Loads an OCI image layout directory or a tar archive of one; gives the images named in it.
  virtual Task<std::vector<ImageRecord>> load(std::filesystem::path path,
                                              ProgressHandler progress = {}) = 0;
  // The image when the store holds content for the platform; fails with notFound
  // ("... does not support required platforms: ...") otherwise.
  virtual Task<ImageRecord> fetch(std::string reference, Platform platform) = 0;
  // The same, but content of the platform that the store lacks (the image itself, or a
  // manifest, configuration or layer blob of a platform the image names) is pulled from the
  // reference's registry over `options.scheme` first. A platform the stored image does not
  // name fails as above without asking the registry. By default: the fetch above.
  virtual Task<ImageRecord> fetch(std::string reference, Platform platform, FetchOptions options) {
    (void)options;
    return fetch(std::move(reference), std::move(platform));
  }
  // Unpacks the platform's layers into the snapshot (made once, reused after).
  virtual Task<SnapshotInfo> unpack(ImageRecord image, Platform platform,
                                    ProgressHandler progress = {}) = 0;
  // The same, with files that hold some layers' uncompressed content, by diff ID: the service
  // may read them in place of the stored blobs (and checks each against its diff ID). By
  // default: the unpack above.
  virtual Task<SnapshotInfo> unpackWithLayers(ImageRecord image, Platform platform,
                                              std::map<std::string, std::filesystem::path> uncompressedLayers) {
    (void)uncompressedLayers;
    return unpack(std::move(image), std::move(platform));
  }
  virtual Task<nlohmann::json> index(ImageRecord image) = 0;
  virtual Task<nlohmann::json> manifest(ImageRecord image, Platform platform) = 0;
  virtual Task<nlohmann::json> config(ImageRecord image, Platform platform) = 0;
  // Path of a blob in the content store; notFound "Content with digest <digest> not found".
  virtual Task<std::filesystem::path> contentPath(std::string digest) = 0;
  virtual Task<ImageRecord> tag(std::string existing, std::string newReference) = 0;
  virtual Task<void> remove(std::string reference, bool garbageCollect = false) = 0;
  // Deletes blobs no image refers to; gives the digests removed and the bytes freed.
  virtual Task<std::pair<std::vector<std::string>, std::uint64_t>> cleanupOrphanedBlobs() = 0;
  virtual Task<ImageDiskUsage> diskUsage(std::set<std::string> activeReferences) = 0;
  // While the returned descriptor stays open the store removes no blob: what a clean-up takes
  // meanwhile goes once it is closed. A build keeps it until its result is loaded.
  virtual Task<UniqueFd> keepContent() = 0;
};

class HealthClient {
 public:
  virtual ~HealthClient() = default;
  virtual Task<HealthStatus> ping(std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
};

class KernelClient {
 public:
  virtual ~KernelClient() = default;
  virtual Task<Kernel> defaultKernel(Platform platform) = 0;
};

// A request the caller composes itself: a route name and entries; the reply's entries come
// back as a JSON object (e.g. route "containerDiskUsage", {"id": ...} -> {"containerSize": n}).
class RawClient {
 public:
  virtual ~RawClient() = default;
  virtual Task<nlohmann::json> send(std::string route, nlohmann::json entries) = 0;
};

class NetworkClient;          // <hostservice/Network.hpp>
class VolumeClient;           // <hostservice/Volume.hpp>
class ImageTransferClient;    // <hostservice/ImageTransfer.hpp>

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual std::shared_ptr<ContainerClient> containers() = 0;
  virtual std::shared_ptr<ImageClient> images() = 0;
  virtual std::shared_ptr<HealthClient> health() = 0;
  virtual std::shared_ptr<KernelClient> kernel() = 0;
  virtual std::shared_ptr<RawClient> raw() = 0;
  virtual std::shared_ptr<NetworkClient> networks() = 0;
  virtual std::shared_ptr<VolumeClient> volumes() = 0;
  virtual std::shared_ptr<ImageTransferClient> transfers() = 0;
};

struct ConnectOptions {
  // Empty: serviceSocketPath(defaultDataDirectory()).
  std::filesystem::path socketPath;
  // Bound of a request whose work does not grow with its data (queries, signals, small
  // changes); one without a reply in this time fails with `timeout`.
  std::chrono::milliseconds callTimeout{std::chrono::seconds(60)};
};

// Clients that talk to the running daemon. The clients of one factory share one connection
// with many requests in flight; a connection that breaks before a reply fails the pending
// requests with `interrupted`, and the next request connects again.
std::shared_ptr<ClientFactory> connect(ConnectOptions options = {});

// Blocking convenience: runs `body` on a private event loop until it finishes, rethrowing
// its failure.
void runBlocking(std::function<Task<void>()> body);

template <class T>
T runBlocking(std::function<Task<T>()> body) {
  std::optional<T> result;
  runBlocking(std::function<Task<void>()>([&]() -> Task<void> { result.emplace(co_await body()); }));
  return std::move(*result);
}

}  // namespace hostservice
