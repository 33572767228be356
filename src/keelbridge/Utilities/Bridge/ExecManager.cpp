/*
 * Tracks exec instances in memory across three containers that share the instance ID as key. An
 * entry in storage_ makes an instance known, startedIds_ records that its start was claimed, and
 * exitCodes_ that it ended; started without a code means running. The usual order is create(),
 * markStarted(), setExitCode(). The mutex is not recursive, so a method that holds it must not
 * call another that locks it.
 */
#include "Utilities/Bridge/ExecManager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>

namespace keelbridge {

namespace asio = boost::asio;

ExecManager& ExecManager::shared() {
  static ExecManager manager;
  return manager;
}

std::string ExecManager::create(ExecConfig config) {
  // A generator per thread needs no locking, so the ID is made before the mutex is taken.
  thread_local boost::uuids::random_generator generator;
  auto id = boost::uuids::to_string(generator());
  // The cast to unsigned char matters because toupper is undefined for negative values. Lookups
  // compare exactly, so the ID must come back in upper case.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::lock_guard lock(mutex_);
  storage_[id] = std::move(config);
  return id;
}

std::optional<ExecManager::ExecConfig> ExecManager::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = storage_.find(id);
  if (it == storage_.end()) return std::nullopt;
  // Returns a copy made under the lock, which stays valid if the instance is removed afterwards.
  return it->second;
}

void ExecManager::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  storage_.erase(id);
  exitCodes_.erase(id);
  startedIds_.erase(id);
}

bool ExecManager::markStarted(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!storage_.count(id)) return false;
  // insert() reports true just for the first insertion; with the lookup under the same lock, one
  // of two simultaneous starts wins.
  return startedIds_.insert(id).second;
}

bool ExecManager::isRunning(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return startedIds_.count(id) && !exitCodes_.count(id);
}

void ExecManager::setExitCode(const std::string& id, std::int32_t code) {
  std::lock_guard lock(mutex_);
  exitCodes_[id] = code;
}

std::optional<std::int32_t> ExecManager::exitCode(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = exitCodes_.find(id);
  if (it == exitCodes_.end()) return std::nullopt;
  return it->second;
}

// The coroutine keeps `id` as a reference, so the caller's string must live until the wait ends.
// No lock is held while it sleeps.
asio::awaitable<std::optional<std::int32_t>> ExecManager::waitForExitCode(const std::string& id,
                                                                         std::chrono::nanoseconds timeout,
                                                                         std::chrono::nanoseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The code is checked before the deadline, so a zero timeout still reports a code already
    // recorded. Sleeps are not cut to the deadline: a 250 ms timeout with a 100 ms poll gives up
    // at about 300 ms.
    if (auto code = exitCode(id)) co_return code;
    if (std::chrono::steady_clock::now() >= deadline) co_return exitCode(id);
    timer.expires_after(poll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t ExecManager::retainContainers(const std::set<std::string>& liveNativeIds) {
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (auto it = storage_.begin(); it != storage_.end();) {
    const auto& id = it->first;
    // Repeats the test of isRunning(), which would lock the held mutex again.
    bool running = startedIds_.count(id) && !exitCodes_.count(id);
    if (liveNativeIds.count(it->second.nativeId) || running) {
      ++it;
      continue;
    }
    // `id` refers to the key inside storage_, so that entry must be erased last.
    exitCodes_.erase(id);
    startedIds_.erase(id);
    it = storage_.erase(it);
    ++removed;
  }
  return removed;
}

std::size_t ExecManager::forgetContainer(const std::string& nativeId) {
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (auto it = storage_.begin(); it != storage_.end();) {
    // Unlike retainContainers(), this spares no running instance.
    if (it->second.nativeId != nativeId) {
      ++it;
      continue;
    }
    exitCodes_.erase(it->first);
    startedIds_.erase(it->first);
    it = storage_.erase(it);
    ++removed;
  }
  return removed;
}

std::size_t ExecManager::size() const {
  std::lock_guard lock(mutex_);
  return storage_.size();
}

}  // namespace keelbridge
