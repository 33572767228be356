/*
 * Lends a running build its base images. A request is checked against the builder's staging folder
 * and the build's lock file, the image's snapshot is unpacked and mounted read-only in the
 * builder, and a hold on that snapshot lasts until the build ends. The build's flock tells whether
 * it still runs: parse opens the lock file, attachForBuild hands the descriptor on together with
 * the hold, and BuildHolds polls it and drops the hold once the lock is free.
 */
#include "BuildAttach.hpp"

#include "ImageStore.hpp"

#include <hostservice/Builder.hpp>
#include <hostservice/ext4/Ext4.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/file.h>

namespace hostservice::daemon {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Whether nobody holds the lock open at `fd` exclusively: its build has ended.
bool buildEnded(int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; }

}  // namespace

BuildAttach BuildAttach::parse(const json& body, const fs::path& dataDirectory) {
  BuildAttach a;
  a.id = requireString(body, "id");
  a.image = require<ImageRecord>(body, "image");
  a.platform = require<Platform>(body, "platform");
  a.destination = requireString(body, "destination");
  const auto stage = requireString(body, "stage");
  if (a.id != kBuilderContainerId) throw HostError(ErrorCode::invalidArgument, "only the builder takes images");
  // Checked before the stage becomes part of the staging path and of the lock file's path.
  if (!isStageName(stage)) throw HostError(ErrorCode::invalidArgument, "invalid stage \"" + stage + "\"");
  const auto staging = fs::path(kBuilderStorage) / "bases" / stage;
  const fs::path destination(a.destination);
  // With stage "s1", a destination bases/s1/0 under the storage gives "0" and passes; bases/s1
  // itself gives "." and bases/s2 gives "../s2", both refused.
  const auto below = destination.lexically_relative(staging);
  if (destination.lexically_normal() != destination || below.empty() || *below.begin() == ".." || below == ".")
    throw HostError(ErrorCode::invalidArgument, "cannot attach images at " + a.destination);
  // Without O_CREAT a missing lock file means no such build. This is an open of its own, so its
  // shared flock conflicts with an exclusive one the build holds.
  a.lock = UniqueFd(::open(buildLockPath(dataDirectory, stage).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!a.lock || buildEnded(a.lock.get())) throw HostError(ErrorCode::invalidState, "no build " + stage + " runs");
  return a;
}

void BuildHolds::keep(asio::any_io_executor executor, UniqueFd lock, std::shared_ptr<void> hold) {
  std::lock_guard guard(state_->mutex);
  state_->held.emplace_back(std::move(lock), std::move(hold));
  // One watcher serves all holds; a running one finds the new entry at its next look.
  if (state_->watching) return;
  state_->watching = true;
  asio::co_spawn(executor, watch(state_), asio::detached);
}

Task<void> BuildHolds::watch(std::weak_ptr<State> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kLookEvery);
    co_await timer.async_wait(asio::use_awaitable);
    // Owned only during a look, not while waiting, so destroying BuildHolds frees the state and
    // ends the watcher at its next wake.
    auto state = weak.lock();
    if (!state) co_return;
    std::vector<std::shared_ptr<void>> ended;  // let go outside the lock
    std::lock_guard guard(state->mutex);
    auto& held = state->held;
    for (auto it = held.begin(); it != held.end();) {
      if (!buildEnded(it->first.get())) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->second));
      it = held.erase(it);
    }
    if (held.empty()) {
      // Cleared under the same mutex that found the list empty, so a later keep starts a new
      // watcher.
      state->watching = false;
      co_return;
    }
  }
}

Task<Reply> attachForBuild(Daemon& d, std::shared_ptr<runtime::Container> builder, BuildAttach attach,
                           BuildHolds& holds) {
  auto& images = d.images();
  std::shared_ptr<void> held;
  auto job = [&] {
    // Held before unpacking, so the snapshot is covered from the start; if a later step throws,
    // the hold goes with this coroutine.
    held = images.holdSnapshot(attach.image, attach.platform);
    auto snapshot = images.unpack(attach.image, attach.platform).source;
    const auto stack = ext4::layerStack(snapshot);
    // Each image of the stack is the snapshot of a manifest (snapshots/<hex>/): how many of the
    // image's layers it holds with those below it, the top first.
    json counts = json::array();
    for (const auto& image : stack)
      counts.push_back(images.layerDigests("sha256:" + image.parent_path().filename().string()).size());
    return std::pair(builder->attachReadOnly(stack, attach.destination), std::move(counts));
  };
  Reply r;
  auto [layers, counts] = co_await d.offload(job);
  r.body["layers"] = std::move(layers);
  r.body["layerCounts"] = std::move(counts);
  holds.keep(co_await asio::this_coro::executor, std::move(attach.lock), std::move(held));
  co_return r;
}

}  // namespace hostservice::daemon
