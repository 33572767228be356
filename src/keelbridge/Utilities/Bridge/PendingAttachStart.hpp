#pragma once
// Meeting point of an attach that arrives before its container is started (docker run -it,
// docker start -a) and the start itself. The attach side parks its pipe set, the start claims
// it, boots the container with it and hands the started process back to the waiting attach.
// Keyed by the host service's container ID; at most one parked attach per container.
//
// Concurrency: state guarded by a std::mutex held for short critical sections (never across a
// co_await); waiters sleep on OneShotEvents outside the lock. Every wait here ends: a claim
// waits at most until the adoption window ends (or the claimer is cancelled); an attach waiting
// for its start stops when the start reports, or when its client leaves, before or after the
// claim.
//
// `Pipes` is a copyable handle of a pipe set with closeAll() (a shared pointer to the set,
// for instance); `Process` is the started process handle, passed on untouched. The instance must outlive the executor it arms timers on.

#include "Utilities/Server/AsyncPrimitives.hpp"
#include "Utilities/Server/StdioPipes.hpp"

#include <hostservice/Client.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace keelbridge {

// Waiting for a start that is not coming: the entry does not exist, bears another token, or
// was cancelled.
class PendingAttachWaitError : public std::runtime_error {
 public:
  PendingAttachWaitError() : std::runtime_error("notStarted") {}
};

template <class Pipes, class Process>
class BasicPendingAttachStart {
 public:
  using Token = std::string;
  // The start's outcome: the started process, or the error of the step that failed.
  using Outcome = std::variant<Process, std::exception_ptr>;
  using ClientGone = std::function<boost::asio::awaitable<void>()>;

  static constexpr std::chrono::nanoseconds defaultAdoptionTimeout{10'000'000'000};

  explicit BasicPendingAttachStart(std::chrono::nanoseconds adoptionTimeout = defaultAdoptionTimeout)
      : adoptionTimeout_(adoptionTimeout) {}

  // The process-wide hand-off (10 s adoption window), created on first use.
  static BasicPendingAttachStart& shared() {
    static BasicPendingAttachStart instance;
    return instance;
  }

  BasicPendingAttachStart(const BasicPendingAttachStart&) = delete;
  BasicPendingAttachStart& operator=(const BasicPendingAttachStart&) = delete;

  // Parks the pipes and arms the adoption timer on `executor`. None when the container already
  // has a parked attach: the pipes then stay with the caller.
  std::optional<Token> park(const std::string& containerId, Pipes pipes,
                            const boost::asio::any_io_executor& executor) {
    Token token;
    {
      std::lock_guard lock(mu_);
      if (entries_.count(containerId)) return std::nullopt;
      token = boost::uuids::to_string(boost::uuids::random_generator()());
      auto entry = std::make_shared<Entry>();
      entry->token = token;
      entry->pipes = std::move(pipes);
      entries_.emplace(containerId, std::move(entry));
    }
    log()->info("[attach] parked stdio for {} until it is started", containerId);
    boost::asio::co_spawn(
        executor,
        [this, containerId, token]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, adoptionTimeout_);
          boost::system::error_code ec;
          co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          releaseIfUnadopted(containerId, token);
        },
        boost::asio::detached);
    return token;
  }

  // The attach stream takes responsibility for the parked entry; true when it bears `token`.
  bool adopt(const std::string& containerId, const Token& token) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      entry = find(containerId, token);
      if (!entry) return false;
      entry->adopted = true;
    }
    entry->adoptionChanged.set();
    return true;
  }

  // The parked pipes for the start; waits while the entry is parked but not adopted. None when
  // nothing is parked, the entry is claimed already, or it went away while waiting.
  boost::asio::awaitable<std::optional<Pipes>> claim(const std::string& containerId) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(containerId);
      if (it == entries_.end() || it->second->claimed) co_return std::nullopt;
      entry = it->second;
      if (entry->adopted) {
        entry->claimed = true;
        co_return entry->pipes;
      }
    }
    co_await entry->adoptionChanged.wait();
    std::lock_guard lock(mu_);
    auto current = find(containerId, entry->token);
    if (current != entry || !entry->adopted || entry->claimed) co_return std::nullopt;
    entry->claimed = true;
    co_return entry->pipes;
  }

  // Reports the start's outcome for a claimed entry. True when the attach side takes it (now
  // or when it asks); false when there is no claimed entry, for instance because the client
  // left: the start then watches the process by itself.
  bool finish(const std::string& containerId, Outcome outcome) {
    std::shared_ptr<WaitSlot> waiter;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(containerId);
      if (it == entries_.end() || !it->second->claimed) return false;
      if (!it->second->waiter) {
        it->second->result = std::move(outcome);
        return true;
      }
      waiter = std::move(it->second->waiter);
      entries_.erase(it);
      waiter->outcome = std::move(outcome);
    }
    waiter->delivered.set();
    return true;
  }

  // The started process; throws the start's error, or PendingAttachWaitError when no entry
  // bears the token or the entry was cancelled.
  boost::asio::awaitable<Process> waitForStart(const std::string& containerId, const Token& token) {
    auto slot = beginWait(containerId, token);
    co_await slot->delivered.wait();
    co_return takeProcess(*slot);
  }

  // Withdraws an entry that no start has claimed; true when it was removed (the caller then
  // closes the pipes). A waiting waitForStart fails with PendingAttachWaitError.
  bool cancel(const std::string& containerId, const Token& token) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      entry = find(containerId, token);
      if (!entry || entry->claimed) return false;
      entries_.erase(containerId);
      if (entry->waiter) entry->waiter->delivered.set();  // no outcome: notStarted
    }
    entry->adoptionChanged.set();
    log()->info("[attach] client left before {} was started; released its stdio", containerId);
    return true;
  }

  // Attach side, in the upgraded stream: adopts the entry and waits for the start. Ends with
  // nothing when the entry is gone, the start failed, or the client left (`clientGone`
  // completed) first; a client that leaves before the claim gets its pipes closed here.
  boost::asio::awaitable<std::optional<Process>> awaitStart(const std::string& containerId, const Token& token,
                                                            Pipes pipes, ClientGone clientGone) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!adopt(containerId, token)) co_return std::nullopt;
    std::shared_ptr<WaitSlot> slot;
    try {
      slot = beginWait(containerId, token);
    } catch (const PendingAttachWaitError&) {
      co_return std::nullopt;
    }
    auto watchClient = [&]() -> boost::asio::awaitable<void> {
      try {
        co_await clientGone();
      } catch (const std::exception&) {
        // A failing watcher counts as the client being gone.
      }
    };
    try {
      auto first = co_await (slot->delivered.wait() || watchClient());
      if (first.index() == 1) clientLeft(containerId, token, slot, pipes);
    } catch (...) {
      // This stream itself is being torn down: behave as if its client left.
      clientLeft(containerId, token, slot, pipes);
      throw;
    }
    if (!slot->delivered.isSet()) co_return std::nullopt;
    try {
      co_return takeProcess(*slot);
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  }

  // Number of parked entries (for tests and diagnostics).
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct WaitSlot {
    OneShotEvent delivered;
    std::optional<Outcome> outcome;  // none when delivered by cancel: notStarted
  };

  struct Entry {
    Token token;
    Pipes pipes;
    bool adopted = false;
    bool claimed = false;
    OneShotEvent adoptionChanged;  // set by adopt, by the adoption timer and by cancel
    std::optional<Outcome> result;
    std::shared_ptr<WaitSlot> waiter;
  };

  static void closePipes(Pipes& pipes) {
    if constexpr (requires { pipes->closeAll(); }) {
      if (pipes) pipes->closeAll();
    } else {
      pipes.closeAll();
    }
  }

  static const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = spdlog::default_logger()->clone("keelbridge.attach.pending");
    return logger;
  }

  // The entry of the container when it bears `token`; call with mu_ held.
  std::shared_ptr<Entry> find(const std::string& containerId, const Token& token) const {
    auto it = entries_.find(containerId);
    if (it == entries_.end() || it->second->token != token) return nullptr;
    return it->second;
  }

  // Registers the caller as the entry's waiter; a stored outcome is handed over at once.
  std::shared_ptr<WaitSlot> beginWait(const std::string& containerId, const Token& token) {
    std::lock_guard lock(mu_);
    auto entry = find(containerId, token);
    if (!entry || entry->waiter) throw PendingAttachWaitError();
    auto slot = std::make_shared<WaitSlot>();
    if (entry->result) {
      slot->outcome = std::move(entry->result);
      entries_.erase(containerId);
      slot->delivered.set();
      return slot;
    }
    entry->waiter = slot;
    return slot;
  }

  static Process takeProcess(WaitSlot& slot) {
    if (!slot.outcome) throw PendingAttachWaitError();
    if (auto* error = std::get_if<std::exception_ptr>(&*slot.outcome)) std::rethrow_exception(*error);
    return std::get<Process>(std::move(*slot.outcome));
  }

  // The client went away while waiting. Before the claim the entry is withdrawn and the pipes
  // closed; after it the entry is dropped so that the start's finish() reports back that
  // nobody takes the process. An outcome delivered in the meantime is kept.
  void clientLeft(const std::string& containerId, const Token& token, const std::shared_ptr<WaitSlot>& slot,
                  Pipes& pipes) {
    if (cancel(containerId, token)) {
      closePipes(pipes);
      return;
    }
    std::lock_guard lock(mu_);
    auto entry = find(containerId, token);
    if (!entry || entry->waiter != slot) return;
    entries_.erase(containerId);
    log()->info("[attach] client left while {} was starting; the start keeps its process", containerId);
  }

  void releaseIfUnadopted(const std::string& containerId, const Token& token) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      entry = find(containerId, token);
      if (!entry || entry->adopted || entry->claimed) return;
      entries_.erase(containerId);
    }
    closePipes(entry->pipes);
    entry->adoptionChanged.set();
    log()->info("[attach] attach stream for {} never started; released its stdio", containerId);
  }

  std::chrono::nanoseconds adoptionTimeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// The attach side keeps its pipe set through the shared pointer (it serves the server's ends);
// the start hands the process's ends to the host service.
using PendingAttachStart =
    BasicPendingAttachStart<std::shared_ptr<StdioPipes>, std::shared_ptr<hostservice::ClientProcess>>;

}  // namespace keelbridge
