/*
 * Gives each container network its own DNS forwarder container, pointed at the built-in DNS server
 * through the network's gateway, and imports the image those containers run from. A request for a
 * forwarder first joins any creation already under way for the same network; the shared work then
 * reuses a running forwarder or gets the image, clears a leftover container, creates and starts a
 * new one, and reads its address. Along the way it opens the DNS server to the network's subnet.
 * Labels on the containers tell forwarders from users' containers, and both teardown and the sweep
 * over leftover forwarders rely on them.
 */
#include "DNS/NetworkDNSManager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

#include <hostservice/Network.hpp>

#include "DNS/KeelbridgeDNSServer.hpp"
#include "KeelbridgeDNSImage/KeelbridgeDNSImage.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"
#include "Utilities/Bridge/ContainerNameUtility.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using hostservice::ContainerSnapshot;
using hostservice::ErrorCode;
using hostservice::HostError;
using hostservice::RuntimeStatus;

namespace {

// These two labels are written at creation and read back later, also from containers of an earlier
// run. If either string changes, existing forwarders are no longer recognised and their names stay
// taken.
constexpr const char* roleLabel = "keelbridge.role";
constexpr const char* networkLabel = "keelbridge.network";

// A missing label and an empty one both come back as an empty string, so callers treat them alike.
std::string labelOf(const ContainerSnapshot& container, const char* key) {
  auto it = container.configuration.labels.find(key);
  return it == container.configuration.labels.end() ? std::string() : it->second;
}

bool isForwarder(const ContainerSnapshot& container) { return labelOf(container, roleLabel) == "dns"; }

// Any exception counts as "no such container", so callers cannot tell a failed lookup from an
// absent container. The ID is taken by value so that the coroutine owns it across the suspension;
// the client is a reference and must outlive the await.
asio::awaitable<std::optional<ContainerSnapshot>> tryGet(hostservice::ContainerClient& client, std::string id) {
  try {
    co_return co_await client.get(std::move(id));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The result points into the snapshot passed in, so it is valid only while that snapshot lives
// unchanged; null means the container is not on that network.
const hostservice::Attachment* attachmentOn(const ContainerSnapshot& container, const std::string& networkId) {
  for (const auto& attachment : container.networks)
    if (attachment.network == networkId) return &attachment;
  return nullptr;
}

// A failed stop is dropped so that the removal that follows is still tried.
asio::awaitable<void> stopQuietly(hostservice::ContainerClient& client, std::string id) {
  try {
    co_await client.stop(std::move(id));
  } catch (const std::exception&) {
  }
}

asio::awaitable<bool> removeQuietly(hostservice::ContainerClient& client, std::string id) {
  try {
    co_await client.remove(std::move(id), false);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

// Cuts the prefix length: "a.b.c.d/24" gives "a.b.c.d". Without a slash, find returns npos and
// substr keeps the whole text.
std::string addressOf(const hostservice::Attachment& attachment) {
  return attachment.ipv4Address.substr(0, attachment.ipv4Address.find('/'));
}

// The single import of the built-in image in flight, shared by its callers.
struct ImportGate {
  // The work fills in either the image or the error before it sets the event; callers read them
  // only after the wait, which is why these fields are used without the lock.
  struct Import {
    OneShotEvent done;
    std::optional<hostservice::ImageRecord> image;
    std::exception_ptr error;
  };
  // Guards only the pointer below and is never held across a co_await.
  std::mutex lock;
  std::shared_ptr<Import> current;

  static ImportGate& shared() {
    static ImportGate gate;
    return gate;
  }
};

}  // namespace

// ---- built-in image

asio::awaitable<hostservice::ImageRecord> EmbeddedDNSImage::ensure(std::shared_ptr<hostservice::ClientFactory> clients,
                                                                   std::shared_ptr<spdlog::logger> log) {
  const std::string tag(KeelbridgeDNSImage::reference);
  // Fast path for an image that is already tagged. Any failure, not just a missing image, leads on
  // to the shared import.
  try {
    auto images = clients->images();
    co_return co_await images->get(tag);
  } catch (const std::exception&) {
  }
  auto& gate = ImportGate::shared();
  std::shared_ptr<ImportGate::Import> import;
  bool starter = false;
  {
    std::lock_guard guard(gate.lock);
    if (!gate.current) {
      gate.current = std::make_shared<ImportGate::Import>();
      starter = true;
    }
    import = gate.current;
  }
  if (starter) {
    // The import runs as its own coroutine, and the starter waits for it like every other caller.
    // It holds the import by shared pointer, so the result outlives the gate's reference.
    auto work = [clients, log, import, tag]() -> asio::awaitable<void> {
      try {
        // The tag is looked up again because another import may have finished between this
        // caller's first lookup and its turn at the gate; without this the archive would be loaded
        // twice.
        bool present = false;
        try {
          auto images = clients->images();
          import->image = co_await images->get(tag);
          present = true;
        } catch (const std::exception&) {
        }
        if (!present) import->image = co_await importAndTag(clients, log);
      } catch (...) {
        import->error = std::current_exception();
      }
      // The gate holds an import only while it runs: an image removed later is imported again.
      {
        auto& gate = ImportGate::shared();
        std::lock_guard guard(gate.lock);
        if (gate.current == import) gate.current.reset();
      }
      import->done.set();
    };
    asio::co_spawn(co_await asio::this_coro::executor, std::move(work), asio::detached);
  }
  co_await import->done.wait();
  if (import->error) std::rethrow_exception(import->error);
  // The dereference is sound because work that ends without an error has assigned the image on one
  // of its two paths.
  co_return *import->image;
}

asio::awaitable<hostservice::ImageRecord> EmbeddedDNSImage::importAndTag(
    std::shared_ptr<hostservice::ClientFactory> clients, std::shared_ptr<spdlog::logger> log) {
  log->info("[dns-embedded] importing embedded DNS forwarder image");
  const auto archive = KeelbridgeDNSImage::archiveURL();
  auto images = clients->images();
  auto loaded = co_await images->load(archive);
  // Must come before front(), which is undefined on an empty list.
  if (loaded.empty()) throw EmbeddedDNSError(Error::importReturnedNoImage);
  auto first = co_await images->get(loaded.front().reference);
  const std::string tag(KeelbridgeDNSImage::reference);
  // The archive may carry a different reference, so the image gets the fixed tag that later
  // lookups ask for.
  auto tagged = co_await images->tag(first.reference, tag);
  log->info("[dns-embedded] DNS forwarder image ready: {}", tag);
  co_return tagged;
}

// ---- forwarders

struct NetworkDNSManager::Creation {
  // Set last, after either the address or the error is stored and the entry has left the pending
  // map.
  OneShotEvent done;
  std::string address;
  std::exception_ptr error;
};

NetworkDNSManager::NetworkDNSManager(std::string appSupportPath, int dnsPort,
                                     std::shared_ptr<hostservice::ClientFactory> clients,
                                     std::shared_ptr<spdlog::logger> log,
                                     std::shared_ptr<KeelbridgeDNSServer> dnsServer)
    : appSupportPath(std::move(appSupportPath)),
      dnsPort(dnsPort),
      clients_(std::move(clients)),
      log_(std::move(log)),
      dnsServer_(dnsServer) {}

std::string NetworkDNSManager::containerId(const std::string& networkId) {
  return ContainerNameUtility::sanitize(containerPrefix + networkId);
}

hostservice::ContainerConfiguration NetworkDNSManager::forwarderConfiguration(const std::string& networkId,
                                                                              const std::string& gateway,
                                                                              const hostservice::ImageRecord& image) const {
  hostservice::ContainerConfiguration config;
  config.id = containerId(networkId);
  config.image = image.description();
  config.initProcess.executable = "/dns-forwarder";
  // With the default port 2054, the forwarder gets the gateway address followed by ":2054".
  config.initProcess.environment = {"DNS_UPSTREAM=" + gateway + ":" + std::to_string(dnsPort)};
  config.initProcess.workingDirectory = "/";
  config.initProcess.terminal = false;
  config.initProcess.user.uid = 0;
  config.initProcess.user.gid = 0;
  config.resources.cpus = 1;
  config.resources.memoryInBytes = sidecarMemoryInBytes;
  // The raw network ID is kept here because the container ID is a sanitised form of it, and later
  // lookups need the exact value.
  config.labels = {{roleLabel, "dns"}, {networkLabel, networkId}};
  hostservice::AttachmentConfiguration attachment;
  attachment.network = networkId;
  attachment.options.hostname = config.id;
  config.networks = {attachment};
  hostservice::DNSConfiguration dns;
  dns.nameservers = {gateway};
  config.dns = dns;
  return config;
}

// The server is held weakly; once it is gone this does nothing.
void NetworkDNSManager::allowClients(const std::string& cidr) const {
  if (auto server = dnsServer_.lock()) server->allowSubnet(cidr);
}

asio::awaitable<std::string> NetworkDNSManager::ensureDNSContainer(std::string networkId) {
  std::shared_ptr<Creation> creation;
  bool starter = false;
  {
    std::lock_guard guard(lock_);
    // Indexing inserts an empty slot for a network with no creation in flight, and the caller that
    // finds it empty becomes the starter. The reference is used only under the lock; the shared
    // pointer copied below is what survives it.
    auto& slot = pendingCreation_[networkId];
    if (!slot) {
      slot = std::make_shared<Creation>();
      starter = true;
    }
    creation = slot;
  }
  if (!starter) {
    log_->info("[dns-manager] waiting for in-flight DNS forwarder creation for network {}", networkId);
  } else {
    log_->info("[dns-manager] ensuring DNS forwarder container for network {}", networkId);
    // The work uses this, so the manager has to stay alive until the coroutine has finished, even
    // if a caller stops waiting.
    auto work = [this, networkId, creation]() -> asio::awaitable<void> {
      try {
        creation->address = co_await createDNSContainerWork(networkId);
      } catch (...) {
        creation->error = std::current_exception();
      }
      {
        std::lock_guard guard(lock_);
        // Erasing before the event is set means a caller who retries after a failure starts a new
        // creation instead of joining the failed one. The pointer comparison keeps this work from
        // erasing an entry that is not its own.
        if (auto it = pendingCreation_.find(networkId); it != pendingCreation_.end() && it->second == creation)
          pendingCreation_.erase(it);
      }
      creation->done.set();
    };
    asio::co_spawn(co_await asio::this_coro::executor, std::move(work), asio::detached);
  }
  co_await creation->done.wait();
  // Every caller that joined the creation gets the same exception.
  if (creation->error) std::rethrow_exception(creation->error);
  if (starter) log_->info("[dns-manager] DNS forwarder running at {} for network {}", creation->address, networkId);
  co_return creation->address;
}

asio::awaitable<std::string> NetworkDNSManager::createDNSContainerWork(std::string networkId) {
  auto containers = clients_->containers();
  const auto id = containerId(networkId);
  auto existing = co_await tryGet(*containers, id);
  // Only a running forwarder attached to this network is reused. A stopped or detached one falls
  // through and is replaced below.
  if (existing && isForwarder(*existing) && existing->status == RuntimeStatus::running) {
    if (const auto* attachment = attachmentOn(*existing, networkId)) {
      allowClients(attachment->ipv4Address);
      co_return addressOf(*attachment);
    }
  }
  auto networks = clients_->networks();
  auto network = co_await networks->get(networkId);
  const auto gateway = network.status.ipv4Gateway;
  // Done before the container exists, so the server already accepts the subnet when the forwarder
  // sends its first query.
  allowClients(network.status.ipv4Subnet);
  auto image = co_await EmbeddedDNSImage::ensure(clients_, log_);
  const auto platform = hostservice::Platform::current();
  auto images = clients_->images();
  co_await images->unpack(image, platform);
  auto config = forwarderConfiguration(networkId, gateway, image);
  auto kernels = clients_->kernel();
  auto kernel = co_await kernels->defaultKernel(platform);
  // Looked up afresh, since the state may have changed during the awaits above. Stop and removal
  // errors are swallowed, so control reaches create either way.
  if (auto stale = co_await tryGet(*containers, id)) {
    // A user's container that merely has the name stays; the create below then fails.
    if (!isForwarder(*stale))
      throw HostError(ErrorCode::exists, "container with id " + id + " already exists and is not a DNS forwarder");
    if (stale->status == RuntimeStatus::running) co_await stopQuietly(*containers, id);
    co_await removeQuietly(*containers, id);
  }
  hostservice::ContainerCreateOptions options;
  co_await containers->create(config, options, kernel);
  co_await startDNSContainer(id, containers);
  // Read again after the start, as the address is taken from the attachment in the new snapshot.
  auto started = co_await containers->get(id);
  const auto* attachment = attachmentOn(started, networkId);
  if (!attachment) throw HostError(ErrorCode::invalidState, "DNS container for " + networkId + " has no network attachment");
  allowClients(attachment->ipv4Address);
  co_return addressOf(*attachment);
}

asio::awaitable<void> NetworkDNSManager::startDNSContainer(std::string id,
                                                           std::shared_ptr<hostservice::ContainerClient> client) {
  // co_await is not allowed inside a catch handler, so the message is saved and the clean-up runs
  // after it. The half-made container is removed before the error goes to the caller.
  std::string failure;
  try {
    hostservice::Stdio stdio;
    std::map<std::string, std::string> environment;
    auto process = co_await client->bootstrap(id, std::move(stdio), std::move(environment));
    co_await process->start();
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_await stopQuietly(*client, id);
  co_await removeQuietly(*client, id);
  throw HostError(ErrorCode::internalError, "failed to start DNS container: " + failure);
}

asio::awaitable<void> NetworkDNSManager::cleanupDNSContainer(std::string networkId) {
  const auto id = containerId(networkId);
  auto containers = clients_->containers();
  auto existing = co_await tryGet(*containers, id);
  // Only the server's own forwarders are removed, never a container that merely has the name.
  if (!existing || !isForwarder(*existing) || labelOf(*existing, networkLabel) != networkId) co_return;
  if (existing->status == RuntimeStatus::running) co_await stopQuietly(*containers, id);
  // Up to three attempts with a delay after the first and second. When the third fails, the
  // function logs and returns, leaving the state directory in place.
  for (int attempt = 1;; ++attempt) {
    std::string error;
    try {
      co_await containers->remove(id, false);
      break;
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (attempt == 3) {
      log_->warn("[dns-manager] could not remove DNS container {}: {}", id, error);
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, removalRetryDelay);
    boost::system::error_code ec;
    // A timer error goes into ec instead of being thrown, so the loop simply moves on to its next
    // attempt.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  log_->info("[dns-manager] removed DNS container for network {}", networkId);
  // The state directory goes too, unless the ID would lead outside the data directory.
  if (!networkId.empty() && networkId.find('/') == std::string::npos && networkId != "." && networkId != "..") {
    // The guard above matters because remove_all is recursive: ".." would resolve to the data
    // directory itself, and an empty ID to the dns directory shared by all networks. The error
    // code overload keeps a failed deletion from throwing.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(appSupportPath) / "dns" / networkId, ec);
  }
}

// Run this before any forwarder is requested: it removes each forwarder that is not running, which
// would include one that has been created but not yet started.
asio::awaitable<void> NetworkDNSManager::adoptOrRemoveSidecarsFromPreviousRun() {
  std::vector<ContainerSnapshot> listed;
  try {
    auto containers = clients_->containers();
    listed = co_await containers->list();
  } catch (const std::exception&) {
    co_return;
  }
  for (const auto& container : listed) {
    if (!isForwarder(container)) continue;
    const auto& id = container.configuration.id;
    auto containers = clients_->containers();
    const bool running = container.status == RuntimeStatus::running;
    const auto network = labelOf(container, networkLabel);
    // Stays false when the label is empty or the lookup throws for whatever reason, and the
    // forwarder is then removed even if it is running.
    bool networkExists = false;
    if (!network.empty()) {
      try {
        auto networks = clients_->networks();
        co_await networks->get(network);
        networkExists = true;
      } catch (const std::exception&) {
      }
    }
    if (networkExists && running) {
      log_->info("[dns-manager] adopting running DNS container: {}", id);
      // Its network's containers keep reaching the DNS server through it.
      if (const auto* attachment = attachmentOn(container, network)) allowClients(attachment->ipv4Address);
      continue;
    }
    // Reached by forwarders that are stopped or whose network was not found. A later request for
    // the network creates a new one.
    log_->info("[dns-manager] removing stale DNS container: {}", id);
    if (running) co_await stopQuietly(*containers, id);
    co_await removeQuietly(*containers, id);
  }
}

}  // namespace keelbridge
