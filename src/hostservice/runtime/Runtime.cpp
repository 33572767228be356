// The runtime: its containers, the checks that grow their images, and its end.

#include "hostservice/runtime/Runtime.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <spdlog/spdlog.h>

#include "ImageGrowth.hpp"
#include "RuntimeImpl.hpp"

namespace hostservice::runtime {

namespace fs = std::filesystem;
using detail::fail;

namespace {

// The nice value of the thread that grows images.
constexpr int kSpaceCheckNice = -10;
// How soon the space checks look again at a container that was busy.
constexpr auto kBusyContainerLookAgain = std::chrono::milliseconds(5);

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

namespace {

// One look at the running containers' image file systems (ImageGrowth.hpp): grows those that
// run low and, with `errors`, names those that recorded errors. Gives the time until the next.
std::chrono::milliseconds checkSpace(Runtime::Impl& runtime, detail::ImageGrowth& growth, bool errors,
                                     std::chrono::milliseconds longest) {
  std::vector<std::shared_ptr<Container::Impl>> live;
  {
    std::lock_guard lock(runtime.mutex);
    for (auto& weak : runtime.containers)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  struct Entry {
    std::shared_ptr<Container::Impl> container;
    std::uint64_t run = 0;
    std::vector<Fd> fds;
  };
  std::vector<Entry> entries;
  std::vector<detail::ImageGrowth::Container> checks;
  bool skipped = false;
  for (auto& c : live) {
    Entry entry{c};
    std::vector<std::string> volumes;
    detail::ImageGrowth::Container check;
    {
      // A container busy with a change of its own (a stop, a removal) is looked at next time:
      // the others' growth does not wait for it.
      std::unique_lock lock(c->mutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        skipped = true;
        continue;
      }
      if (c->destroyed || c->state != Container::State::running || !c->root) continue;
      entry.run = c->run;
      entry.fds.emplace_back(::fcntl(c->root.get(), F_DUPFD_CLOEXEC, 3));
      // An overlay root grows in its upper image.
      if (c->upperRoot) entry.fds.emplace_back(::fcntl(c->upperRoot->get(), F_DUPFD_CLOEXEC, 3));
      for (const auto& m : c->spec.mounts)
        if (m.kind == MountKind::image) volumes.push_back(m.destination);
    }
    if (!entry.fds.front() || !entry.fds.back()) continue;
    check.images.push_back({entry.fds.back().get(), "/"});
    for (const auto& destination : volumes) {
      Fd fd = detail::openInRoot(entry.fds.front().get(), destination, O_PATH | O_DIRECTORY);
      if (!fd) continue;
      check.images.push_back({fd.get(), destination});
      entry.fds.push_back(std::move(fd));
    }
    entries.push_back(std::move(entry));
    checks.push_back(std::move(check));
  }
  auto wait = growth.check(checks, errors, longest);
  if (skipped) wait = std::min(wait, kBusyContainerLookAgain);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& c = *entries[i].container;
    std::unique_lock lock(c.mutex, std::try_to_lock);
    if (!lock.owns_lock() || c.run != entries[i].run) continue;  // a later run starts afresh
    // Error counts only grow during a run: a new text names more file systems.
    if (!checks[i].failure.empty() && checks[i].failure != c.filesystemFailure) {
      c.filesystemFailure = checks[i].failure;
      spdlog::error("container {}: {}", c.spec.id, c.filesystemFailure);
      detail::markDamaged(checks[i]);
    }
  }
  return wait;
}

}  // namespace

Runtime::Runtime(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.initProgram.empty()) {
    std::error_code ec;
    impl_->options.initProgram = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "hostd-init";
  }
  impl_->cgroupHost = detail::CgroupHost::probe(impl_->options.cgroupRoot, impl_->options.cgroupName);
  impl_->devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  impl_->loop = std::make_unique<detail::Supervisor>();
  impl_->fileSystemCalls = std::make_unique<detail::FileSystemCalls>(detail::kHostFloorBytes);
  if (auto interval = impl_->options.spaceCheckInterval; interval.count() > 0) {
    std::weak_ptr<Impl> weak = impl_;
    auto* self = impl_.get();
    impl_->spaceChecks = std::jthread([weak, self, interval](std::stop_token stop) {
      // Ahead of the containers' own work on a busy host: an image must grow before a writer at
      // memory speed has used its room.
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kSpaceCheckNice) != 0)
        spdlog::debug("the space checks keep their priority: {}", std::strerror(errno));
      detail::ImageGrowth growth;
      // Looks at the images' free space, the more often the nearer they are to their low
      // water, and at once after a start; their error counts every interval.
      auto wait = interval;
      auto last = std::chrono::steady_clock::now();
      for (;;) {
        {
          std::unique_lock lock(self->spaceMutex);
          self->spaceWake.wait_for(lock, stop, wait, [self] { return self->spaceNudged; });
          self->spaceNudged = false;
          if (stop.stop_requested()) return;
        }
        auto runtime = weak.lock();
        if (!runtime) return;
        auto now = std::chrono::steady_clock::now();
        bool errors = now - last >= interval;
        if (errors) last = now;
        try {
          wait = checkSpace(*runtime, growth, errors, interval);
        } catch (const std::exception& e) {
          wait = interval;
          spdlog::warn("space check failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  if (impl_->spaceChecks.joinable()) {
    impl_->spaceChecks.request_stop();
    impl_->spaceChecks.join();
  }
  std::vector<std::shared_ptr<Container::Impl>> live;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& weak : impl_->containers)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) {
    std::shared_ptr<Process::Impl> init;
    {
      std::lock_guard lock(c->mutex);
      if (c->state == Container::State::running) init = c->init;
    }
    if (!init) continue;
    Process process(init);
    try {
      process.kill(SIGKILL);
    } catch (const HostError&) {
    }
    process.waitFor(std::chrono::seconds(5));
  }
  std::unique_ptr<detail::Supervisor> loop;
  {
    std::lock_guard lock(impl_->mutex);
    loop = std::move(impl_->loop);
  }
  loop.reset();
  // What a run left (a cgroup still emptying when its init was reaped), then the service's own.
  for (auto& c : live) {
    std::lock_guard lock(c->mutex);
    c->cgroups.remove();
  }
  detail::Cgroups::removeParent(impl_->cgroupHost, impl_->options.cgroupName);
}

std::size_t Runtime::reclaim(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return 0;
  return detail::Cgroups::reclaim(impl_->cgroupHost, impl_->options.cgroupName, id);
}

std::size_t Runtime::reclaimAll() { return detail::Cgroups::reclaimAll(impl_->cgroupHost, impl_->options.cgroupName); }

std::vector<std::string> Runtime::discardedLimits(const Resources& resources) const {
  return detail::discardedLimits(impl_->cgroupHost, resources);
}

std::shared_ptr<Container> Runtime::create(ContainerSpec spec) {
  if (spec.id.empty() || spec.id.find('/') != std::string::npos || spec.id == "." || spec.id == "..")
    fail(ErrorCode::invalidArgument, "invalid container id \"" + spec.id + "\"");
  if (spec.directory.empty()) fail(ErrorCode::invalidArgument, "container " + spec.id + " has no directory");
  for (const auto& m : spec.mounts)
    if (m.destination.empty() || m.destination.front() != '/')
      fail(ErrorCode::invalidArgument, "mount destination " + m.destination + " is not absolute");
  for (const auto& [key, value] : spec.sysctls) detail::sysctlPath(key);
  for (const auto& limit : spec.init.rlimits)
    if (!detail::rlimitResource(limit.kind)) fail(ErrorCode::invalidArgument, "unknown resource limit " + limit.kind);

  auto impl = std::make_shared<Container::Impl>();
  impl->runtime = impl_;
  impl->capabilities = detail::capabilitySet(spec.capAdd, spec.capDrop);
  impl->spec = std::move(spec);
  std::error_code ec;
  fs::create_directories(impl->spec.directory, ec);
  if (ec) fail(ErrorCode::internalError, "cannot create " + impl->spec.directory.string() + ": " + ec.message());
  {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->containers, [](auto& weak) { return weak.expired(); });
    impl_->containers.push_back(impl);
  }
  return std::make_shared<Container>(impl);
}

}  // namespace hostservice::runtime
