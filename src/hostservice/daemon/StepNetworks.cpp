#include "StepNetworks.hpp"

#include <NetworkStore.hpp>

#include <hostservice/Builder.hpp>
#include <hostservice/Container.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/detail/Elapsed.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <spdlog/spdlog.h>

#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace hostservice::daemon {
namespace {

// Attachments of step networks are held under "step-network:<container>:<name>".
std::string holderOf(const std::string& container, const std::string& name) {
  return "step-network:" + container + ":" + name;
}

// The inode of the container's network namespace: it tells one run of the container from the next.
ino_t namespaceIdentity(const runtime::Container& container) {
  auto ns = container.networkNamespace();
  struct stat st {};
  if (::fstat(ns.get(), &st) != 0) throw HostError(ErrorCode::internalError, "cannot read a network namespace");
  return st.st_ino;
}

bool sameFile(int fd, const char* path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct StepNetworks {
  struct Held {
    std::string container;
    ino_t run = 0;
  };
  std::mutex mutex;
  std::map<std::string, Held> held;  // by holder

  // The holders whose container no longer runs the run that asked for them (event-loop thread).
  std::vector<std::string> stale(const RunningContainer& running) {
    std::map<std::string, Held> now;
    {
      std::lock_guard lock(mutex);
      now = held;
    }
    std::vector<std::string> out;
    for (const auto& [holder, h] : now) {
      try {
        if (namespaceIdentity(*running(h.container)) == h.run) continue;
      } catch (const HostError&) {
      }
      out.push_back(holder);
    }
    return out;
  }

  void release(network::NetworkStore& networks, const std::string& holder) {
    {
      std::lock_guard lock(mutex);
      held.erase(holder);
    }
    networks.detachInBackground(holder);
  }
};

void requireName(const std::string& name) {
  if (name.empty() || name.size() > 64 ||
      !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; }))
    throw HostError(ErrorCode::invalidArgument, "invalid step network name \"" + name + "\"");
}

}  // namespace

void addStepNetworkRoutes(Daemon& d, RunningContainer running) {
  auto state = std::make_shared<StepNetworks>();
  auto& networks = d.networks();
  d.addRoute("containerStepNetworkCreate", [state, running, &d, &networks](Request& req) -> Task<Reply> {
    auto id = requireString(req.body, "id");
    auto name = requireString(req.body, "name");
    auto destination = requireString(req.body, "destination");
    requireName(name);
    // Only the builder's steps get one, and only where it joins them.
    if (id != kBuilderContainerId) throw HostError(ErrorCode::invalidArgument, "step networks are the builder's alone");
    if (destination != std::string(kStepNetworkFolder) + name)
      throw HostError(ErrorCode::invalidArgument, "a step network is bound at /run/step-networks/<name>, not " + destination);
    auto container = running(id);
    auto stale = state->stale(running);
    auto job = [&] {
      const auto start = std::chrono::steady_clock::now();
      for (const auto& holder : stale) state->release(networks, holder);
      const auto holder = holderOf(id, name);
      networks.detach(holder);  // what a build of that name left
      const auto run = namespaceIdentity(*container);
      // Owned by the container's own user namespace (else the one that owns its namespaces),
      // whose processes (the runtime that starts the steps) must be able to join it.
      auto ns = container->networkNamespace();
      UniqueFd owner = container->userNamespace();
      if (!owner) owner.reset(::ioctl(ns.get(), NS_GET_USERNS));
      if (!owner) throw HostError(ErrorCode::internalError, "cannot find the user namespace of " + id);
      // What a build holds goes with this run of the daemon: its networks' records never name it.
      network::NetworkStore::AttachOptions options;
      options.userNamespace = sameFile(owner.get(), "/proc/self/ns/user") ? -1 : owner.get();
      options.recorded = false;
      AttachmentConfiguration on;
      on.network = std::string(kDefaultNetworkName);
      auto attachment = networks.attach(holder, {on}, options).at(0);
      try {
        container->attachNamespace(networks.namespacePath(holder), destination);
      } catch (...) {
        networks.detach(holder);
        throw;
      }
      {
        std::lock_guard lock(state->mutex);
        state->held[holder] = {id, run};
      }
      spdlog::debug("step network {} made in {:.1f} ms", holder, detail::msSince(start));
      return attachment;
    };
    auto attachment = co_await d.offload(job);
    Reply r;
    r.body["path"] = destination;
    r.body["address"] = attachment.ipv4Address;
    r.body["nameservers"] = json::array({attachment.ipv4Gateway});
    co_return r;
  });

  d.addRoute("containerStepNetworkDelete", [state, &d, &networks](Request& req) -> Task<Reply> {
    auto holder = holderOf(requireString(req.body, "id"), requireString(req.body, "name"));
    auto job = [&] { state->release(networks, holder); };
    co_await d.offload(job);
    co_return Reply{};
  });
}

}  // namespace hostservice::daemon
