/*
 * Implements the host service's client interfaces over plain in-memory maps, so that callers can
 * be exercised without a real service. The clients hold no state of their own: they share one
 * FakeHost, whose maps, recorded calls and prepared replies are guarded by a single mutex. An
 * operation first awaits enter(), which records its name and plays out any injected fault, and
 * then takes the mutex and reads or changes the maps. No coroutine here suspends while it holds
 * the mutex, and helpers whose names end in Locked expect the caller to hold it. The setters and
 * getters at the end let the owner of the FakeHost prepare state, end processes and look at what
 * the clients did.
 */
#include <hostservice/fake/FakeHost.hpp>
#include <hostservice/Parsers.hpp>
#include <hostservice/oci/Digest.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <type_traits>
#include <vector>

namespace hostservice::fake {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The init process of a container carries the container's own id, so its key repeats it: container
// "web" has "web/web", and a further process "sh1" in it has "web/sh1".
std::string key(const std::string& container, const std::string& process) { return container + "/" + process; }

std::string containerNotFound(const std::string& id) { return "container with id " + id + " not found"; }

// The entry under `key`, or a notFound error with `message`.
template <class Map>
auto& entry(Map& map, const std::string& key, const std::string& message) {
  // find() rather than operator[], so that a failed lookup adds nothing to the map. The reference
  // returned points into the map: it holds only while the caller keeps the mutex and the element
  // is not erased.
  auto it = map.find(key);
  if (it == map.end()) throw HostError(ErrorCode::notFound, message);
  return it->second;
}

// What `project` makes of each value of `map`, in key order.
template <class Map, class Project>
auto valuesOf(const Map& map, Project project) {
  // decltype does not evaluate its operand, so begin() of an empty map is not dereferenced here.
  // decay_t drops references and const, so the vector holds copies that stay valid once the mutex
  // is released.
  std::vector<std::decay_t<decltype(project(map.begin()->second))>> out;
  for (const auto& [_, value] : map) out.push_back(project(value));
  return out;
}

// Suspends only the awaiting coroutine, on its own executor, and leaves the thread free for
// others. The timer lives in the coroutine frame, and cancelling the wait ends it with an
// exception, which is how the race in ping() gets rid of the losing side.
Task<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A handle that holds two ids and no process state. Each call looks the record up again, so a
// handle made before a second bootstrap() acts on the record that replaced the first one.
class FakeProcess final : public ClientProcess {
 public:
  FakeProcess(std::shared_ptr<FakeHost> host, std::string containerId, std::string id)
      : host_(std::move(host)), containerId_(std::move(containerId)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  const std::string& containerId() const override { return containerId_; }

  Task<void> start() override {
    co_await host_->enter("process.start");
    std::lock_guard lock(host_->mutex);
    auto state = stateLocked();
    // Nothing here clears `started` again, so a record can be started once. Running a container
    // again takes another bootstrap(), which puts a fresh record under the same key.
    if (state->started) throw HostError(ErrorCode::invalidState, "process " + id_ + " expected to be in created state");
    // Only a further process is refused for an empty executable; an init process, whose id equals
    // the container's, starts without one.
    if (state->configuration.executable.empty() && id_ != containerId_)
      throw HostError(ErrorCode::notFound, "failed to find target executable");
    state->started = true;
    // Starting the init process is what makes the container running. The exit status and finish
    // date of an earlier run are cleared, so a snapshot of a running container does not show them.
    if (id_ == containerId_) {
      auto& c = host_->containersById.at(containerId_);
      c.snapshot.status = RuntimeStatus::running;
      c.snapshot.startedDate = std::chrono::system_clock::now();
      c.snapshot.lastExitStatus.reset();
      c.snapshot.finishedDate.reset();
      // Attached only while the list is empty, so a container that is stopped and started again
      // keeps the addresses of its first run.
      if (c.snapshot.networks.empty()) host_->attachLocked(c.snapshot);
    }
  }
  // Polls for the exit code that exitProcess() stores. An unknown process fails with notFound on
  // the first pass instead of waiting.
  Task<std::int32_t> wait(std::optional<std::chrono::seconds> timeout) override {
    co_await host_->enter("process.wait");
    // Without a timeout the bound is 24 * 365 = 8760 hours, which lets both cases share one loop.
    auto deadline = std::chrono::steady_clock::now() + (timeout ? *timeout : std::chrono::hours(24 * 365));
    while (true) {
      {
        // The block ends the lock before the sleep below; exitProcess() needs the mutex to store
        // the code this loop waits for.
        std::lock_guard lock(host_->mutex);
        // Tests whether a code is present, not its value, so an exit code of 0 ends the wait as
        // well.
        if (auto code = stateLocked()->exitCode) co_return *code;
      }
      // Checked after the exit code, so a timeout of zero still returns the code of a process that
      // has already exited.
      if (std::chrono::steady_clock::now() >= deadline)
        throw HostError(ErrorCode::timeout, "timed out waiting for process " + id_);
      co_await sleepFor(std::chrono::milliseconds(2));
    }
  }
  Task<void> resize(TerminalSize size) override {
    co_await host_->enter("process.resize");
    std::lock_guard lock(host_->mutex);
    stateLocked()->resizes.push_back(size);
  }
  // The signal is only noted down. The process goes on until exitProcess() is called for it,
  // whatever the signal was.
  Task<void> kill(std::string signal) override {
    co_await host_->enter("process.kill");
    std::lock_guard lock(host_->mutex);
    stateLocked()->signals.push_back(signal);
  }

 private:
  // The caller holds the mutex. Returns a shared pointer, so the record outlives a replacement of
  // its map entry for as long as the caller uses it.
  std::shared_ptr<FakeProcessState> stateLocked() const {
    return entry(host_->processes, key(containerId_, id_), "process " + id_ + " not found");
  }
  std::shared_ptr<FakeHost> host_;
  std::string containerId_;
  std::string id_;
};

// A client of the fake host.
template <class Interface>
class OnFakeHost : public Interface {
 public:
  explicit OnFakeHost(std::shared_ptr<FakeHost> host) : host_(std::move(host)) {}

 protected:
  std::shared_ptr<FakeHost> host_;
};

// A container moves through these steps: create() adds it as stopped, bootstrap() registers its
// init process, start() on the returned process makes it running, and exitProcess() makes it
// stopped again. createProcess(), kill(), dial() and attachStdin() need it to be running.
class FakeContainerClient final : public OnFakeHost<ContainerClient> {
 public:
  using OnFakeHost::OnFakeHost;

  Task<std::vector<ContainerSnapshot>> list() override {
    co_await host_->enter("container.list");
    std::lock_guard lock(host_->mutex);
    co_return valuesOf(host_->containersById, [](const FakeHost::ContainerState& c) { return c.snapshot; });
  }
  Task<ContainerSnapshot> get(std::string id) override {
    co_await host_->enter("container.get");
    std::lock_guard lock(host_->mutex);
    co_return stateLocked(id).snapshot;
  }
  // The kernel argument is ignored. The warnings returned are those prepared in `createWarnings`,
  // the same for each container.
  Task<std::vector<std::string>> create(ContainerConfiguration configuration, ContainerCreateOptions options,
                                        Kernel) override {
    co_await host_->enter("container.create");
    ContainerName::validate(configuration.id);
    {
      // The lock covers only the duplicate check, because addContainer() below takes the mutex
      // itself.
      std::lock_guard lock(host_->mutex);
      if (host_->containersById.count(configuration.id))
        throw HostError(ErrorCode::exists, "container with id " + configuration.id + " already exists");
    }
    ContainerSnapshot s;
    s.configuration = std::move(configuration);
    s.status = RuntimeStatus::stopped;
    s.createdDate = std::chrono::system_clock::now();
    s.autoRemove = options.autoRemove;
    host_->addContainer(std::move(s));
    std::vector<std::string> warnings;
    {
      std::lock_guard lock(host_->mutex);
      warnings = host_->createWarnings;
    }
    co_return warnings;
  }
  // Leaves the container's status as it was: until start() is called on the returned process, the
  // container still counts as not running. The map of strings is ignored.
  Task<std::shared_ptr<ClientProcess>> bootstrap(std::string id, Stdio stdio, std::map<std::string, std::string>) override {
    co_await host_->enter("container.bootstrap");
    std::lock_guard lock(host_->mutex);
    auto& c = stateLocked(id);
    // Only a running container is refused, so a second bootstrap() before start() is accepted and
    // replaces the record of the first.
    if (c.snapshot.status == RuntimeStatus::running) throw HostError(ErrorCode::invalidState, "container " + id + " is already booted");
    auto p = std::make_shared<FakeProcessState>();
    p->containerId = id;
    p->id = id;
    p->configuration = c.snapshot.configuration.initProcess;
    // The record now owns the descriptors; exitProcess() closes them when the process ends.
    p->stdio = std::move(stdio);
    host_->processes[key(id, id)] = p;
    co_return std::make_shared<FakeProcess>(host_, id, id);
  }
  Task<std::shared_ptr<ClientProcess>> createProcess(std::string containerId, std::string processId,
                                                     ProcessConfiguration configuration, Stdio stdio) override {
    co_await host_->enter("container.createProcess");
    std::lock_guard lock(host_->mutex);
    auto& c = stateLocked(containerId);
    if (c.snapshot.status != RuntimeStatus::running)
      throw HostError(ErrorCode::invalidState, "container " + containerId + " is not running");
    auto p = std::make_shared<FakeProcessState>();
    p->containerId = containerId;
    p->id = processId;
    p->configuration = std::move(configuration);
    p->stdio = std::move(stdio);
    // A process id that is already in use in this container is not refused; the new record takes
    // the place of the old one.
    host_->processes[key(containerId, processId)] = p;
    co_return std::make_shared<FakeProcess>(host_, containerId, processId);
  }
  // The stop options are ignored: the container ends at once. Stopping one that is not running
  // succeeds and changes nothing, while an unknown id fails with notFound.
  Task<void> stop(std::string id, ContainerStopOptions) override {
    co_await host_->enter("container.stop");
    bool running;
    {
      // Only the status is read under the lock, since exitProcess() takes the mutex itself.
      std::lock_guard lock(host_->mutex);
      running = stateLocked(id).snapshot.status == RuntimeStatus::running;
    }
    // Ends the init process with code 143, which a pending wait() then returns. A container with
    // autoRemove set is gone after this call.
    if (running) host_->exitProcess(id, id, 143);
  }
  Task<void> kill(std::string id, std::string signal) override {
    co_await host_->enter("container.kill");
    std::lock_guard lock(host_->mutex);
    auto& c = stateLocked(id);
    if (c.snapshot.status != RuntimeStatus::running) throw HostError(ErrorCode::invalidState, "container " + id + " is not running");
    // A container made running through setStatus() may have no init process record; the signal is
    // then dropped without an error.
    if (auto it = host_->processes.find(key(id, id)); it != host_->processes.end()) it->second->signals.push_back(signal);
  }
  Task<void> remove(std::string id, bool force) override {
    co_await host_->enter("container.remove");
    std::lock_guard lock(host_->mutex);
    auto& c = stateLocked(id);
    if (c.snapshot.status == RuntimeStatus::running && !force)
      throw HostError(ErrorCode::invalidState, "container " + id + " is running and cannot be deleted");
    // Only the container goes. Its process records stay in `processes`, so the exit code of a
    // container that has ended can still be waited for.
    host_->containersById.erase(id);
  }
  // Looks at the process record, not at the container, so it also works after autoRemove has
  // erased the container. It records two operations, "container.wait" and "process.wait", and a
  // fault injected for either one applies.
  Task<std::int32_t> wait(std::string id) override {
    co_await host_->enter("container.wait");
    // This local keeps the process object alive until the wait on it is over.
    auto process = std::make_shared<FakeProcess>(host_, id, id);
    co_return co_await process->wait(std::nullopt);
  }
  Task<void> resize(std::string id, TerminalSize size) override {
    co_await host_->enter("container.resize");
    std::lock_guard lock(host_->mutex);
    // Needs only an init process record, whatever the container's status; a container that was
    // created but not yet bootstrapped gets the not found error.
    if (auto it = host_->processes.find(key(id, id)); it != host_->processes.end()) it->second->resizes.push_back(size);
    else throw HostError(ErrorCode::notFound, containerNotFound(id));
  }
  Task<void> attachStdin(std::string id, UniqueFd input) override {
    co_await host_->enter("container.attachStdin");
    std::lock_guard lock(host_->mutex);
    auto& c = stateLocked(id);
    auto it = host_->processes.find(key(id, id));
    if (c.snapshot.status != RuntimeStatus::running || it == host_->processes.end())
      throw HostError(ErrorCode::invalidState, "container " + id + " is not running");
    // Refused unless the process was configured with an open standard input, even if the container
    // is running.
    if (!it->second->configuration.openStdin)
      throw HostError(ErrorCode::invalidState, "the standard input of process " + id + " is not open");
    // The record takes ownership of the descriptor and nothing here reads from it, so what was
    // written to the other end can be examined later.
    it->second->attachedInputs.push_back(std::move(input));
  }
  Task<std::vector<UniqueFd>> logs(std::string id) override {
    co_await host_->enter("container.logs");
    std::lock_guard lock(host_->mutex);
    auto& c = stateLocked(id);
    std::vector<UniqueFd> out;
    // A separate open for each call gives each caller its own position, starting at the beginning
    // of the log. Text added later by appendLog() shows up behind it in the same file.
    out.emplace_back(::open(c.log.c_str(), O_RDONLY | O_CLOEXEC));
    co_return out;
  }
  Task<ContainerStats> stats(std::string id) override {
    co_await host_->enter("container.stats");
    std::lock_guard lock(host_->mutex);
    auto& c = stateLocked(id);
    // Without a prior setStats() the reply carries the container's id and otherwise default
    // values.
    if (c.stats) co_return *c.stats;
    ContainerStats s;
    s.id = id;
    co_return s;
  }
  Task<UniqueFd> dial(std::string id, std::uint16_t port) override {
    co_await host_->enter("container.dial");
    std::lock_guard lock(host_->mutex);
    auto& c = stateLocked(id);
    if (c.snapshot.status != RuntimeStatus::running)
      throw HostError(ErrorCode::invalidState, "container " + id + " is not running");
    int pair[2];
    // The two sockets are connected to each other and carry data both ways. The caller gets one
    // end; the other is kept in `dialed` with the container id and port, so that whoever holds the
    // FakeHost can play the server in the container.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw HostError(ErrorCode::internalError, "cannot make a connection to " + id);
    host_->dialed.push_back(FakeHost::Dialed{id, port, UniqueFd(pair[1])});
    co_return UniqueFd(pair[0]);
  }
  Task<void> copyIn(std::string id, std::filesystem::path hostPath, std::string guestPath, std::uint32_t mode, bool,
                    std::optional<FileOwner> owner) override {
    co_await host_->enter("container.copyIn");
    // The file is read whole before the mutex is taken, so a slow read holds up no other call. It
    // also means that an unreadable host path is reported before an unknown container.
    std::ifstream in(hostPath, std::ios::binary);
    if (!in) throw HostError(ErrorCode::notFound, "cannot open " + hostPath.string());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(host_->mutex);
    // Called only for the notFound error it throws when there is no such container; the result is
    // not needed.
    stateLocked(id);
    host_->copiedIn.push_back({id, std::move(guestPath), std::move(content), mode, owner});
  }

 private:
  FakeHost::ContainerState& stateLocked(const std::string& id) {
    return entry(host_->containersById, id, containerNotFound(id));
  }
};

// Images are stored by reference, and the manifests and configs within an image by the platform's
// description(). A platform is supported when the image has a manifest under that key.
class FakeImageClient final : public OnFakeHost<ImageClient> {
 public:
  using OnFakeHost::OnFakeHost;

  Task<std::vector<ImageRecord>> list() override {
    co_await host_->enter("image.list");
    std::lock_guard lock(host_->mutex);
    co_return valuesOf(host_->imagesByReference, [](const FakeImage& i) { return i.record; });
  }
  Task<ImageRecord> get(std::string reference) override {
    co_await host_->enter("image.get");
    std::lock_guard lock(host_->mutex);
    co_return imageLocked(reference).record;
  }
  // Tries images prepared in `loadable` first, and only then reads `path` as a directory with an
  // index.json, such as save() writes.
  Task<std::vector<ImageRecord>> load(std::filesystem::path path, ProgressHandler) override {
    co_await host_->enter("image.load");
    {
      std::lock_guard lock(host_->mutex);
      auto found = host_->loadable.find(path.string());
      // The whole path is tried before the file name alone: for "/data/in/app.tar" the keys are
      // "/data/in/app.tar" and then "app.tar". A test can so prepare an archive without knowing
      // its directory.
      if (found == host_->loadable.end()) found = host_->loadable.find(path.filename().string());
      if (found != host_->loadable.end()) {
        std::vector<ImageRecord> loaded;
        for (const auto& image : found->second) {
          // Copied, not moved, so the same path can be loaded again. An image already stored under
          // the reference is replaced.
          host_->imagesByReference[image.record.reference] = image;
          loaded.push_back(image.record);
        }
        co_return loaded;
      }
    }
    std::ifstream in(path / "index.json");
    if (!in) throw HostError(ErrorCode::invalidArgument, "no index.json in " + path.string());
    // With exceptions turned off, malformed text gives a discarded value. That is not an object,
    // so the check below reports it as invalidArgument.
    auto index = nlohmann::json::parse(in, nullptr, false);
    if (!index.is_object() || !index.contains("manifests") || !index["manifests"].is_array())
      throw HostError(ErrorCode::invalidArgument, "bad index.json in " + path.string());
    // Taken only now, so the file is read and parsed without holding the mutex, and a bad index
    // leaves the stored images as they were.
    std::lock_guard lock(host_->mutex);
    host_->loadedIndexes.push_back(index);
    std::vector<ImageRecord> loaded;
    for (const auto& descriptor : index["manifests"]) {
      auto annotations = descriptor.value("annotations", nlohmann::json::object());
      // A descriptor without a name is stored under its digest: "sha256:ab" becomes
      // "untagged@sha256:ab".
      auto reference = annotations.value("org.opencontainers.image.ref.name", "untagged@" + descriptor.value("digest", ""));
      FakeImage image;
      image.record = ImageRecord(reference, descriptor);
      // The index is rebuilt around this one descriptor. No blobs are read, so nothing is entered
      // in the image's manifests or configs here.
      image.index = {{"schemaVersion", 2}, {"manifests", nlohmann::json::array({descriptor})}};
      host_->imagesByReference[reference] = image;
      loaded.push_back(image.record);
    }
    co_return loaded;
  }
  // Downloads nothing: it succeeds only for an image that is already stored and has a manifest for
  // the platform.
  Task<ImageRecord> fetch(std::string reference, Platform platform) override {
    co_await host_->enter("image.fetch");
    std::lock_guard lock(host_->mutex);
    auto& image = imageLocked(reference);
    if (!image.manifests.count(platform.description()))
      throw HostError(ErrorCode::notFound, "image " + reference + " does not support required platforms: " + platform.description());
    co_return image.record;
  }
  Task<ImageRecord> fetch(std::string reference, Platform platform, FetchOptions options) override {
    {
      std::lock_guard lock(host_->mutex);
      // Noted before enter() runs in the other overload, so the scheme is kept even for a fetch
      // that an injected fault makes fail. The operation itself is recorded once, as
      // "image.fetch".
      host_->fetchSchemes.emplace_back(reference, options.scheme);
    }
    co_return co_await fetch(std::move(reference), std::move(platform));
  }
  Task<SnapshotInfo> unpack(ImageRecord image, Platform platform, ProgressHandler) override {
    co_await host_->enter("image.unpack");
    std::lock_guard lock(host_->mutex);
    auto& i = imageLocked(image.reference);
    if (!i.manifests.count(platform.description()))
      throw HostError(ErrorCode::notFound, "image " + image.reference + " does not support required platforms: " + platform.description());
    SnapshotInfo info;
    // Only a path is made up; no snapshot is written there.
    info.source = "/tmp/fake-host/snapshots/" + image.reference;
    co_return info;
  }
  Task<nlohmann::json> index(ImageRecord image) override {
    co_await host_->enter("image.index");
    std::lock_guard lock(host_->mutex);
    co_return imageLocked(image.reference).index;
  }
  Task<nlohmann::json> manifest(ImageRecord image, Platform platform) override {
    co_await host_->enter("image.manifest");
    std::lock_guard lock(host_->mutex);
    auto& i = imageLocked(image.reference);
    auto it = i.manifests.find(platform.description());
    if (it == i.manifests.end())
      throw HostError(ErrorCode::notFound, "image " + image.reference + " does not support required platforms: " + platform.description());
    co_return it->second;
  }
  Task<nlohmann::json> config(ImageRecord image, Platform platform) override {
    co_await host_->enter("image.config");
    std::lock_guard lock(host_->mutex);
    auto& i = imageLocked(image.reference);
    auto it = i.configs.find(platform.description());
    if (it == i.configs.end()) throw HostError(ErrorCode::notFound, "image config blob missing: " + platform.description());
    co_return it->second;
  }
  // Fails for any digest, since image content is not kept as files here.
  Task<std::filesystem::path> contentPath(std::string digest) override {
    co_await host_->enter("image.contentPath");
    throw HostError(ErrorCode::notFound, "Content with digest " + digest + " not found");
  }
  Task<ImageRecord> tag(std::string existing, std::string newReference) override {
    co_await host_->enter("image.tag");
    std::lock_guard lock(host_->mutex);
    // Has to be a copy: through a reference, the next line would rename the existing image as
    // well. An image already stored under the new reference is overwritten.
    auto copy = imageLocked(existing);
    copy.record.reference = newReference;
    host_->imagesByReference[newReference] = copy;
    co_return copy.record;
  }
  Task<void> remove(std::string reference, bool) override {
    co_await host_->enter("image.remove");
    std::lock_guard lock(host_->mutex);
    // Looked up only so that an unknown reference fails with notFound; erase() alone would ignore
    // it.
    imageLocked(reference);
    host_->imagesByReference.erase(reference);
  }
  Task<std::pair<std::vector<std::string>, std::uint64_t>> cleanupOrphanedBlobs() override {
    co_await host_->enter("image.cleanup");
    co_return std::pair<std::vector<std::string>, std::uint64_t>{};
  }
  // Sums the sizes given in the descriptors; a missing size counts as 0. With images of 100 and 50
  // and only the first one active, the result is a count of 2, 1 active, a total size of 150 and
  // 50 reclaimable.
  Task<ImageDiskUsage> diskUsage(std::set<std::string> active) override {
    co_await host_->enter("image.diskUsage");
    std::lock_guard lock(host_->mutex);
    ImageDiskUsage u;
    for (const auto& [ref, i] : host_->imagesByReference) {
      ++u.totalCount;
      auto size = i.record.descriptor.value("size", std::uint64_t{0});
      u.totalSize += size;
      if (active.count(ref)) ++u.activeCount;
      else u.reclaimableSize += size;
    }
    co_return u;
  }
  // Returns the write end of a pipe and keeps the read end in `contentHolds`. The caller ends the
  // hold by closing its end; contentHoldsOpen() sees that without any further call.
  Task<UniqueFd> keepContent() override {
    co_await host_->enter("image.keepContent");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw HostError(ErrorCode::internalError, "cannot make a pipe");
    std::lock_guard lock(host_->mutex);
    host_->contentHolds.emplace_back(ends[0]);
    co_return UniqueFd(ends[1]);
  }

 private:
  FakeImage& imageLocked(const std::string& reference) {
    return entry(host_->imagesByReference, reference, "image not found: " + reference);
  }
};

class FakeHealthClient final : public OnFakeHost<HealthClient> {
 public:
  using OnFakeHost::OnFakeHost;
  Task<HealthStatus> ping(std::optional<std::chrono::milliseconds> timeout) override {
    if (timeout) {
      // As the remote client: no answer within `timeout` fails with `timeout`.
      using namespace boost::asio::experimental::awaitable_operators;
      // Turns a failure of enter() into a returned value. The || operator waits for the first side
      // that succeeds, so an exception passed on directly would be held back until the timer
      // ended, and would then look like a timeout.
      auto enter = [this]() -> Task<std::exception_ptr> {
        try {
          co_await host_->enter("health.ping");
        } catch (...) {
          co_return std::current_exception();  // a failure ends the race, too
        }
        co_return nullptr;
      };
      // The coroutine reaches the host through the lambda's capture, so `enter` must stay a named
      // local that outlives the race.
      auto entering = enter();
      auto bound = sleepFor(*timeout);
      // The result is a variant: index 0 holds what enter() gave, index 1 means that the timer was
      // first. The other side is cancelled. With a hanging fault and a timeout of 50 ms, the timer
      // wins after 50 ms.
      auto first = co_await (std::move(entering) || std::move(bound));
      if (first.index() == 1) throw HostError(ErrorCode::timeout, "XPC timeout for request to ping");
      // A null pointer stands for an enter() that went through; anything else is the injected
      // error, thrown again with its original type.
      if (auto failure = std::get<0>(first)) std::rethrow_exception(failure);
    } else {
      co_await host_->enter("health.ping");
    }
    std::lock_guard lock(host_->mutex);
    co_return host_->healthStatus;
  }
};

class FakeKernelClient final : public OnFakeHost<KernelClient> {
 public:
  using OnFakeHost::OnFakeHost;
  Task<Kernel> defaultKernel(Platform platform) override {
    co_await host_->enter("kernel.default");
    std::lock_guard lock(host_->mutex);
    // A copy, so the requested platform is filled into the reply without changing the stored
    // kernel.
    auto k = host_->defaultKernel;
    k.platform = platform;
    co_return k;
  }
};

class FakeRawClient final : public OnFakeHost<RawClient> {
 public:
  using OnFakeHost::OnFakeHost;
  Task<nlohmann::json> send(std::string route, nlohmann::json) override {
    // The route is part of the operation's name, so calls are counted and faults injected per
    // route: route "version" is "raw.version". The request body is ignored.
    co_await host_->enter("raw." + route);
    std::lock_guard lock(host_->mutex);
    auto it = host_->rawReplies.find(route);
    if (it == host_->rawReplies.end()) throw HostError(ErrorCode::unsupported, "unknown route " + route);
    co_return it->second;
  }
};

class FakeNetworkClient final : public OnFakeHost<NetworkClient> {
 public:
  using OnFakeHost::OnFakeHost;
  Task<std::vector<NetworkState>> list() override {
    co_await host_->enter("network.list");
    std::lock_guard lock(host_->mutex);
    co_return valuesOf(host_->networksById, [](const NetworkState& n) { return n; });
  }
  Task<NetworkState> get(std::string id) override {
    co_await host_->enter("network.get");
    std::lock_guard lock(host_->mutex);
    co_return networkLocked(id);
  }
  Task<NetworkState> create(NetworkConfiguration configuration) override {
    co_await host_->enter("network.create");
    checkNetworkConfiguration(configuration);
    std::lock_guard lock(host_->mutex);
    if (host_->networksById.count(configuration.id))
      throw HostError(ErrorCode::exists, "network " + configuration.id + " already exists");
    // Subnets 192.168.65.0/24, 192.168.66.0/24, ... unless one is asked for.
    auto subnet = configuration.ipv4Subnet
                      ? Ipv4Subnet::parse(*configuration.ipv4Subnet)
                      : Ipv4Subnet(*parseIpv4("192.168.64.0") + (static_cast<std::uint32_t>(host_->networksById.size()) << 8), 24);
    for (const auto& [id, n] : host_->networksById)
      if (Ipv4Subnet::parse(n.status.ipv4Subnet).overlaps(subnet))
        throw HostError(ErrorCode::invalidState, "subnet " + subnet.toString() + " overlaps with network " + id);
    configuration.creationDate = std::chrono::system_clock::now();
    // Written back so that a caller who asked for no particular subnet can read the chosen one
    // from the configuration, too.
    configuration.ipv4Subnet = subnet.toString();
    NetworkState state;
    state.configuration = std::move(configuration);
    state.status.ipv4Subnet = subnet.toString();
    state.status.ipv4Gateway = formatIpv4(subnet.firstHost());
    // Taken from the state, because `configuration` has been moved from by now.
    auto id = state.id();
    host_->networksById[id] = state;
    co_return state;
  }
  Task<void> remove(std::string id) override {
    co_await host_->enter("network.remove");
    std::lock_guard lock(host_->mutex);
    // Makes an unknown id fail with notFound; the default network is refused separately on the
    // next line, so it stays in place for containers to attach to.
    networkLocked(id);
    if (id == kDefaultNetworkName) throw HostError(ErrorCode::invalidArgument, "cannot delete the default network");
    host_->networksById.erase(id);
  }

 private:
  const NetworkState& networkLocked(const std::string& id) const {
    return entry(host_->networksById, id, "network " + id + " not found");
  }
};

class FakeVolumeClient final : public OnFakeHost<VolumeClient> {
 public:
  using OnFakeHost::OnFakeHost;
  Task<VolumeConfiguration> create(std::string name, std::string driver, std::map<std::string, std::string> options,
                                   std::map<std::string, std::string> labels) override {
    co_await host_->enter("volume.create");
    std::lock_guard lock(host_->mutex);
    // Checked before the driver, so a name in use is reported even when the driver is unsupported
    // as well.
    if (host_->volumesByName.count(name)) throw VolumeError::alreadyExists(name);
    if (driver != kDefaultVolumeDriver)
      throw VolumeError(VolumeErrorKind::driverNotSupported, "volume driver '" + driver + "' is not supported");
    VolumeConfiguration v;
    v.name = name;
    v.driver = std::move(driver);
    // Only a name for where the image would be; no file is created.
    v.source = "/tmp/fake-host/volumes/" + name + "/volume.img";
    v.createdDate = std::chrono::system_clock::now();
    v.labels = std::move(labels);
    v.options = std::move(options);
    host_->volumesByName[name] = v;
    co_return v;
  }
  Task<std::vector<VolumeConfiguration>> list() override {
    co_await host_->enter("volume.list");
    std::lock_guard lock(host_->mutex);
    co_return valuesOf(host_->volumesByName, [](const VolumeConfiguration& v) { return v; });
  }
  Task<VolumeConfiguration> inspect(std::string name) override {
    co_await host_->enter("volume.inspect");
    std::lock_guard lock(host_->mutex);
    co_return volumeLocked(name);
  }
  Task<void> remove(std::string name) override {
    co_await host_->enter("volume.remove");
    std::lock_guard lock(host_->mutex);
    volumeLocked(name);
    host_->volumesByName.erase(name);
  }
  Task<std::uint64_t> diskUsage() override {
    co_await host_->enter("volume.diskUsage");
    co_return 0;  // the fake's volumes take no disk
  }

 private:
  // The caller holds the mutex. It does not use entry(), because a missing volume is reported as a
  // VolumeError rather than a HostError.
  const VolumeConfiguration& volumeLocked(const std::string& name) const {
    auto it = host_->volumesByName.find(name);
    if (it == host_->volumesByName.end()) throw VolumeError::notFound(name);
    return it->second;
  }
};

class FakeTransferClient final : public OnFakeHost<ImageTransferClient> {
 public:
  using OnFakeHost::OnFakeHost;
  // "Downloads" by copying an image prepared in `pullable` into the stored images, so the same
  // reference can be pulled repeatedly. The platform is ignored.
  Task<ImageRecord> pull(std::string reference, Platform, PullOptions options) override {
    co_await host_->enter("transfer.pull");
    ImageRecord record;
    std::vector<std::vector<ProgressEvent>> batches;
    {
      std::lock_guard lock(host_->mutex);
      auto it = host_->pullable.find(reference);
      if (it == host_->pullable.end()) throw HostError(ErrorCode::notFound, "image " + reference + " not found in the registry");
      host_->imagesByReference[reference] = it->second;
      record = it->second.record;
      // Copied so that the progress handler runs after the lock is released; a handler may then
      // call back into the FakeHost, whose methods take the mutex.
      batches = host_->pullProgress;
    }
    // Without prepared progress the handler still gets one batch: one item in total, one item
    // done. push() has no such default and reports nothing.
    if (batches.empty()) batches.push_back({ProgressEvent{"add-total-items", 1}, ProgressEvent{"add-items", 1}});
    if (options.progress)
      for (const auto& batch : batches) options.progress(batch);
    co_return record;
  }
  Task<void> push(std::string reference, PushOptions options) override {
    co_await host_->enter("transfer.push");
    std::vector<std::vector<ProgressEvent>> batches;
    {
      std::lock_guard lock(host_->mutex);
      if (!host_->imagesByReference.count(reference))
        throw HostError(ErrorCode::notFound, "image " + reference + " not found");
      // Pushing leaves the stored images alone; the reference is appended to a list, so repeated
      // pushes show up repeatedly and in order.
      host_->pushed.push_back(reference);
      batches = host_->pushProgress;
    }
    if (options.progress)
      for (const auto& batch : batches) options.progress(batch);
  }
  // Writes an OCI image layout with a config, a layer and a manifest for each reference. The
  // platform is ignored.
  Task<void> save(std::vector<std::string> references, std::optional<Platform>, std::filesystem::path path) override {
    co_await host_->enter("transfer.save");
    std::lock_guard lock(host_->mutex);
    // All references are checked before anything is written, so an unknown one leaves no partial
    // layout behind.
    for (const auto& r : references)
      if (!host_->imagesByReference.count(r)) throw HostError(ErrorCode::notFound, "image " + r + " not found");
    auto blobs = path / "blobs" / "sha256";
    std::filesystem::create_directories(blobs);
    // Writes `bytes` as a blob named by its own digest and returns the start of a descriptor for
    // it. substr(7) drops the "sha256:" prefix, as the directory already names the algorithm.
    // Equal contents end up in the same file.
    auto store = [&](const std::string& bytes) {
      auto digest = oci::sha256Digest(bytes);
      std::ofstream(blobs / digest.substr(7), std::ios::binary) << bytes;
      return nlohmann::json{{"digest", digest}, {"size", bytes.size()}};
    };
    auto manifests = nlohmann::json::array();
    for (const auto& r : references) {
      const auto& image = host_->imagesByReference.at(r);
      // Takes the first config, whatever its platform, or an empty object for an image without
      // any.
      auto config = store(image.configs.empty() ? std::string("{}") : image.configs.begin()->second.dump());
      config["mediaType"] = "application/vnd.oci.image.config.v1+json";
      // The layer is a line of text, not an archive. It contains the reference, so images with
      // different references get different layer digests.
      auto layer = store("layer of " + r);
      layer["mediaType"] = "application/vnd.oci.image.layer.v1.tar+gzip";
      nlohmann::json manifest = {{"schemaVersion", 2}, {"config", config}, {"layers", nlohmann::json::array({layer})}};
      // Stored last, because the manifest contains the digests of the config and the layer.
      auto descriptor = store(manifest.dump());
      descriptor["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
      // load() reads this annotation back, which is how a saved image gets its reference again.
      descriptor["annotations"] = {{"org.opencontainers.image.ref.name", r}};
      manifests.push_back(descriptor);
    }
    std::ofstream(path / "index.json") << nlohmann::json{{"schemaVersion", 2}, {"manifests", manifests}}.dump();
    std::ofstream(path / "oci-layout") << R"({"imageLayoutVersion": "1.0.0"})";
  }
};

}  // namespace

// Starts out with the default network in place, so containers can attach to it without any setup,
// and with a directory of its own for the log files.
FakeHost::FakeHost() {
  NetworkState network;
  network.configuration = NetworkConfiguration(std::string(kDefaultNetworkName), NetworkMode::nat, std::string(kDefaultNetworkSubnet));
  network.status.ipv4Subnet = std::string(kDefaultNetworkSubnet);
  network.status.ipv4Gateway = "192.168.64.1";
  networksById[network.id()] = network;
  std::string tmpl = (fs::temp_directory_path() / "fakehost.XXXXXX").string();
  // mkdtemp() replaces the X's in the buffer it is given, so `tmpl` holds the real path
  // afterwards. On failure the member is not set, and the destructor has nothing to remove.
  if (::mkdtemp(tmpl.data())) logDirectory_ = tmpl;
}

FakeHost::~FakeHost() {
  std::error_code ec;
  // The overload with an error code is used because an exception must not leave a destructor; a
  // directory that cannot be removed is left behind.
  if (!logDirectory_.empty()) fs::remove_all(logDirectory_, ec);
}

// The host has to be owned by a shared_ptr, since containers() and its siblings call
// shared_from_this().
std::shared_ptr<FakeHost> FakeHost::make() { return std::shared_ptr<FakeHost>(new FakeHost()); }

// The caller holds the mutex. A wanted network that does not exist is skipped without an error, so
// the container starts without that attachment.
void FakeHost::attachLocked(ContainerSnapshot& snapshot) {
  for (const auto& wanted : snapshot.configuration.networks) {
    auto network = networksById.find(wanted.network);
    if (network == networksById.end()) continue;
    auto subnet = Ipv4Subnet::parse(network->second.status.ipv4Subnet);
    Attachment attachment;
    attachment.network = wanted.network;
    attachment.hostname = wanted.options.hostname;
    attachment.ipv4Address = formatIpv4(subnet.firstHost() + 1 + nextHost_++) + "/" + std::to_string(subnet.prefixLength());
    attachment.ipv4Gateway = network->second.status.ipv4Gateway;
    snapshot.networks.push_back(attachment);
  }
}

void FakeHost::addContainer(ContainerSnapshot snapshot) {
  std::lock_guard lock(mutex);
  auto id = snapshot.configuration.id;
  auto log = logDirectory_ / (id + ".log");
  // Creates the file if it is missing, so logs() has something to open before any text is
  // appended. Append mode keeps the text of an earlier container with the same id.
  std::ofstream(log, std::ios::app).flush();
  // Replaces a container already stored under this id; only the client's create() refuses
  // duplicates.
  containersById[id] = ContainerState{std::move(snapshot), log, std::nullopt};
}

// Changes the status alone: no process record, dates or networks are touched. An unknown id throws
// std::out_of_range from at(), not a HostError; setStats() and appendLog() do the same.
void FakeHost::setStatus(const std::string& id, RuntimeStatus status) {
  std::lock_guard lock(mutex);
  containersById.at(id).snapshot.status = status;
}

void FakeHost::addImage(FakeImage image) {
  std::lock_guard lock(mutex);
  auto ref = image.record.reference;
  imagesByReference[ref] = std::move(image);
}

void FakeHost::setHealth(HealthStatus health) {
  std::lock_guard lock(mutex);
  healthStatus = std::move(health);
}

void FakeHost::setKernel(Kernel kernel) {
  std::lock_guard lock(mutex);
  defaultKernel = std::move(kernel);
}

void FakeHost::setStats(const std::string& id, ContainerStats stats) {
  std::lock_guard lock(mutex);
  containersById.at(id).stats = std::move(stats);
}

void FakeHost::setRawReply(const std::string& route, nlohmann::json reply) {
  std::lock_guard lock(mutex);
  rawReplies[route] = std::move(reply);
}

void FakeHost::appendLog(const std::string& id, const std::string& text) {
  std::lock_guard lock(mutex);
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the mutex is released.
  std::ofstream(containersById.at(id).log, std::ios::app | std::ios::binary) << text;
}

// The one place here where a process ends. Unknown ids are ignored without an error.
void FakeHost::exitProcess(const std::string& containerId, const std::string& processId, std::int32_t exitCode) {
  std::lock_guard lock(mutex);
  if (auto it = processes.find(key(containerId, processId)); it != processes.end()) {
    it->second->exitCode = exitCode;
    // Lets whoever holds the other end of these streams see them close, as they would when a real
    // process exits.
    for (auto& fd : it->second->stdio) fd.close();
  }
  // Only the init process, whose id is the container's, takes the container down with it; another
  // process ends alone.
  if (containerId != processId) return;
  auto it = containersById.find(containerId);
  if (it == containersById.end()) return;
  it->second.snapshot.status = RuntimeStatus::stopped;
  it->second.snapshot.lastExitStatus = exitCode;
  it->second.snapshot.finishedDate = std::chrono::system_clock::now();
  // The process record is kept, so wait() still finds the exit code after the container has gone.
  if (it->second.snapshot.autoRemove) containersById.erase(it);
}

// `operation` is the name given to enter(), such as "container.stop". Calls that are already past
// that point are not affected.
void FakeHost::inject(const std::string& operation, Fault fault) {
  std::lock_guard lock(mutex);
  faults_.emplace(operation, std::move(fault));
}

// A call that is already hanging or delayed works on its own copy of the fault and is not released
// by this.
void FakeHost::clearFaults() {
  std::lock_guard lock(mutex);
  faults_.clear();
}

std::optional<ContainerSnapshot> FakeHost::container(const std::string& id) const {
  std::lock_guard lock(mutex);
  auto it = containersById.find(id);
  if (it == containersById.end()) return std::nullopt;
  return it->second.snapshot;
}

// Hands out the live record, not a copy, so later changes made by the clients can be seen through
// it. Null if there is none.
std::shared_ptr<FakeProcessState> FakeHost::process(const std::string& containerId, const std::string& processId) const {
  std::lock_guard lock(mutex);
  auto it = processes.find(key(containerId, processId));
  return it == processes.end() ? nullptr : it->second;
}

std::vector<std::string> FakeHost::calls() const {
  std::lock_guard lock(mutex);
  return calls_;
}

// Compares whole names, and includes calls that failed through an injected fault, since enter()
// records a call before it applies the fault.
std::size_t FakeHost::callCount(const std::string& operation) const {
  std::lock_guard lock(mutex);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), operation));
}

std::size_t FakeHost::contentHoldsOpen() const {
  std::lock_guard lock(mutex);
  return static_cast<std::size_t>(std::count_if(contentHolds.begin(), contentHolds.end(), [](const UniqueFd& fd) {
    // A timeout of 0 makes poll() return at once. A result of 0 means that nothing has happened on
    // the pipe, so the caller still holds the write end. Ended holds stay in the list and are
    // merely not counted.
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // the write end closed: readable at its end
  }));
}

// Called by the clients before they take the mutex, as it locks the mutex itself. An error thrown
// here therefore leaves the maps behind the operation untouched.
Task<void> FakeHost::enter(const std::string& operation) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex);
    calls_.push_back(operation);
    auto it = faults_.find(operation);
    if (it != faults_.end()) {
      // Copied first, because the entry may be erased on the next line, and because the waiting
      // below happens without the mutex.
      fault = it->second;
      // Counts down a limited fault: with times = 2, two calls are hit and the second one removes
      // the entry. A value of 0 or less is not counted down, so that fault stays until
      // clearFaults().
      if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    }
  }
  if (!fault) co_return;
  // Comes before the delay and the error, which a hanging fault therefore never reaches. Only
  // cancelling the coroutine ends the loop, as the timeout in ping() does.
  if (fault->hang) {
    while (true) co_await sleepFor(std::chrono::hours(1));
  }
  // The delay runs before the error is thrown, so a fault can be a late failure; with a delay and
  // no error, the call is merely slow and then goes on normally.
  if (fault->delay.count() > 0) co_await sleepFor(fault->delay);
  if (fault->error) throw *fault->error;
}

// Each call makes a new client, but they all work on this host's state, so a change made through
// one is visible through the others. A client also keeps the host alive after its creator has let
// go of it.
std::shared_ptr<ContainerClient> FakeHost::containers() { return std::make_shared<FakeContainerClient>(shared_from_this()); }
std::shared_ptr<ImageClient> FakeHost::images() { return std::make_shared<FakeImageClient>(shared_from_this()); }
std::shared_ptr<HealthClient> FakeHost::health() { return std::make_shared<FakeHealthClient>(shared_from_this()); }
std::shared_ptr<KernelClient> FakeHost::kernel() { return std::make_shared<FakeKernelClient>(shared_from_this()); }
std::shared_ptr<RawClient> FakeHost::raw() { return std::make_shared<FakeRawClient>(shared_from_this()); }
std::shared_ptr<NetworkClient> FakeHost::networks() { return std::make_shared<FakeNetworkClient>(shared_from_this()); }
std::shared_ptr<VolumeClient> FakeHost::volumes() { return std::make_shared<FakeVolumeClient>(shared_from_this()); }
std::shared_ptr<ImageTransferClient> FakeHost::transfers() {
  return std::make_shared<FakeTransferClient>(shared_from_this());
}

}  // namespace hostservice::fake
