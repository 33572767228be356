/*
 * Answers a wait by turning the client's condition into one of four paths: an immediate record, a
 * race of exit sources, polling for removal or polling for health. The handler does the look-up
 * and the event subscription before it returns the response, and the body coroutine then resolves
 * one record and writes it. In the race, each source is wrapped by settle(), which shares a Race
 * object so that a source with nothing to say does not win. Exit codes come from the shared
 * ContainerExitCodeStore, from the bridge's wait or from the "die" event, and a fallback value
 * stands in when none of them has one.
 */
#include "Routes/Containers/ContainerWaitRoute.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <mutex>
#include <variant>

#include "Clients/ClientContainerProtocol.hpp"
#include "Events/DockerEvent.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Http/Application.hpp"
#include "Models/Codec.hpp"
#include "Routes/Containers/ContainerRouteSupport.hpp"
#include "Routes/Containers/HealthCheckManager.hpp"
#include "Utilities/Server/AsyncPrimitives.hpp"
#include "Utilities/Bridge/ContainerExitCodeStore.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"

namespace keelbridge {

namespace asio = boost::asio;
using namespace ContainerRouteSupport;
using Record = ContainerWaitRoute::Record;
using Target = ContainerWaitRoute::Target;
using Timing = ContainerWaitRoute::Timing;
using MaybeRecord = std::optional<Record>;

namespace {

Record codeRecord(std::int64_t code) {
  Record record{};
  record.StatusCode = code;
  return record;
}

// False when the pause was cut short (the wait was cancelled).
asio::awaitable<bool> pause(std::chrono::nanoseconds duration) {
  // The timer error of a cancelled wait becomes false here, so the polling loops can end in an
  // orderly way instead of handling an exception.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// A failed look-up also reads as notRunning, not as gone, so resolveRemoved() keeps polling
// through an error instead of reporting a removal that was not seen.
enum class Presence { running, notRunning, gone };

// A container that is stopping still runs: its exit, and its code, are yet to come.
bool stillRuns(hostservice::RuntimeStatus status) {
  return status == hostservice::RuntimeStatus::running || status == hostservice::RuntimeStatus::stopping;
}

asio::awaitable<Presence> presence(ClientContainerProtocol& client, const std::string& nativeId) {
  try {
    auto found = co_await client.getContainer(nativeId);
    if (!found) co_return Presence::gone;
    co_return stillRuns(found->status) ? Presence::running : Presence::notRunning;
  } catch (const boost::system::system_error&) {
    throw;  // cancelled
  } catch (...) {
    co_return Presence::notRunning;
  }
}

// The code of a run that has just ended: it may be recorded a moment after the container
// stopped or went (an attached run records it after its output grace), so it is polled for a
// while before 0 stands in for it.
asio::awaitable<MaybeRecord> codeAfterExit(Target target, Timing timing) {
  // The store is read before each pause and once more after the last one. With 30 grace polls of
  // 100 ms that is 31 reads over about 3 seconds, then 0. None is returned just when a pause was
  // cut short.
  for (std::int64_t polls = 0;; ++polls) {
    if (auto code = ContainerWaitRoute::recordedCode(target, false)) co_return codeRecord(*code);
    if (polls >= timing.codeGracePolls) co_return codeRecord(0);
    if (!co_await pause(timing.poll)) co_return std::nullopt;
  }
}

// The sources of one race. Each ends with a record or with nothing; the race answers the
// first record. Once every other source has ended with nothing the die watch ends too, and the
// last source to end answers the "no exit observed" record, so the race always ends.
struct Race {
  // The count must equal the number of settle() calls that share this object; with a larger one no
  // source would be the last to end.
  explicit Race(int sources) : sources(sources) {}
  const int sources;
  std::mutex mu;
  int ended = 0;
  OneShotEvent othersEnded;  // every source but the die watch has ended
  OneShotEvent allEnded;

  // True for the last source to end.
  bool end(bool dieWatch) {
    // With four sources, the third to end sets othersEnded if it is not the die watch. The watch
    // then wakes, ends with nothing as the fourth and gets true. If the die watch ended earlier,
    // the last of the others gets true instead.
    std::lock_guard guard(mu);
    ++ended;
    if (ended == sources) {
      allEnded.set();
      return true;
    }
    if (ended == sources - 1 && !dieWatch) othersEnded.set();
    return false;
  }
};

// The || operator takes the first coroutine that finishes without an exception, so a source that
// found nothing must not simply return. It reports to the race and then either produces the final
// error record, as the last one, or parks until the race is over.
asio::awaitable<Record> settle(asio::awaitable<MaybeRecord> source, std::shared_ptr<Race> race, bool dieWatch,
                               std::string reference) {
  auto result = co_await std::move(source);
  if (result) co_return *result;
  if (race->end(dieWatch)) {
    Record record = codeRecord(-1);
    Models::ContainerWaitExitError error{};
    error.Message = "no exit observed for container " + reference;
    record.Error = error;
    co_return record;
  }
  co_await race->allEnded.wait();  // the race is decided elsewhere; this is cancelled
  co_return codeRecord(-1);
}

// A failing bridge wait counts as having found nothing, which leaves the other sources to decide.
// A system_error is passed on, since that is how cancellation arrives.
asio::awaitable<MaybeRecord> bridgeWait(std::shared_ptr<ClientContainerProtocol> client, Target target,
                                        ContainerWaitCondition condition) {
  try {
    co_return co_await client->wait(target.nativeId, condition);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

// The bound counts pauses, not reads: 300 polls make 301 reads over about 30 seconds at the
// default pace. Passing the largest int64 makes the loop unbounded in practice.
asio::awaitable<MaybeRecord> storePoll(Target target, bool afterRequestOnly, std::int64_t polls, Timing timing) {
  for (std::int64_t done = 0;; ++done) {
    if (auto code = ContainerWaitRoute::recordedCode(target, afterRequestOnly)) co_return codeRecord(*code);
    if (done >= polls || !co_await pause(timing.poll)) co_return std::nullopt;
  }
}

asio::awaitable<MaybeRecord> dieWatchUntilOthersEnd(std::shared_ptr<EventStream> events, Target target,
                                                    std::shared_ptr<Race> race) {
  using namespace asio::experimental::awaitable_operators;
  // Without a stream this source ends at once, and the race goes on with the other three.
  if (!events) co_return std::nullopt;
  // The lambda captures nothing and takes its state by value, so the coroutine frame owns the
  // stream and the target while it is suspended.
  auto watch = [](std::shared_ptr<EventStream> stream, Target t) -> asio::awaitable<MaybeRecord> {
    for (;;) {
      auto published = co_await stream->next();
      if (!published) co_return std::nullopt;
      if (!ContainerWaitRoute::isDieOf(published->event, t)) continue;
      auto attributes = published->event.Actor.Attributes;
      // An event whose exitCode is absent or unreadable still proves the exit, so the code comes
      // from the store, or is 0 when the store has none.
      if (auto it = attributes.find("exitCode"); it != attributes.end())
        if (auto code = ContainerWaitRoute::exitCodeAttribute(it->second)) co_return codeRecord(*code);
      co_return codeRecord(ContainerWaitRoute::recordedCode(t, false).value_or(0));
    }
  };
  // The stream can stay silent for good, so the watch is bounded by othersEnded. Index 0 means
  // that the watch itself finished; otherwise the other sources gave up first.
  auto result = co_await (watch(events, target) || race->othersEnded.wait());
  if (result.index() == 0) co_return std::get<0>(result);
  co_return std::nullopt;
}

// Reports an exit from state changes alone. A container that is not running at the first look does
// not count as an exit, because next-exit may be asked for one that has yet to start; one that is
// gone does count.
asio::awaitable<MaybeRecord> statePoll(std::shared_ptr<ClientContainerProtocol> client, Target target,
                                       std::int64_t polls, Timing timing) {
  bool seenRunning = false;
  for (std::int64_t done = 0;; ++done) {
    auto now = co_await presence(*client, target.nativeId);
    // The states notRunning, running, notRunning fire at the third look, while notRunning,
    // notRunning keeps polling.
    if (now != Presence::running && (seenRunning || now == Presence::gone)) {
      // The other sources keep running during this grace and can still win with the real code
      // before this one may fall back to 0.
      if (!co_await pause(timing.stopGrace)) co_return std::nullopt;
      co_return co_await codeAfterExit(target, timing);
    }
    // Plain assignment is enough: a state other than running that follows a running one has
    // already returned above, so the flag is not lost.
    seenRunning = now == Presence::running;
    if (!co_await pause(timing.poll)) co_return std::nullopt;
    // Tested after the pause, so 300 polls make 300 look-ups and 300 pauses.
    if (done + 1 >= polls) co_return std::nullopt;
  }
}

// Every alternative of the race's variant is a Record, so one visitor serves whichever source won.
template <class... Records>
Record pick(const std::variant<Records...>& result) {
  return std::visit([](const Record& r) { return r; }, result);
}

}  // namespace

ContainerWaitCondition ContainerWaitRoute::condition(const std::optional<std::string>& text) {
  if (!text) return ContainerWaitConditions::defaultCondition;
  return ContainerWaitConditions::fromRawValue(*text).value_or(ContainerWaitConditions::defaultCondition);
}

bool ContainerWaitRoute::isDieOf(const DockerEvent& event, const Target& target) {
  if (event.Type != "container" || event.Action != "die") return false;
  // An empty hexId is kept from matching an event whose ID is empty too.
  if (!target.hexId.empty() && event.Actor.ID == target.hexId) return true;
  auto name = event.Actor.Attributes.find("name");
  // The name is compared with the native ID, not with the client's reference, and counts only when
  // the event carries an ID of 64 characters, the length of a full Docker ID.
  return name != event.Actor.Attributes.end() && name->second == target.nativeId && event.Actor.ID.size() == 64;
}

// from_chars accepts a leading minus but no plus, so the plus is removed by hand. "+7" gives 7 and
// "-1" gives -1, while "+-5" is refused, although the rest alone would parse.
std::optional<std::int64_t> ContainerWaitRoute::exitCodeAttribute(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The second test refuses trailing text: "7x" stops at the x, short of the end. A value beyond
  // 64 bits sets ec.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The native ID is tried first, then the hex ID. A stale or undated entry under one ID moves on to
// the other instead of ending the search, so it cannot hide a newer code. A finish time equal to
// the request time is accepted.
std::optional<std::int64_t> ContainerWaitRoute::recordedCode(const Target& target, bool afterRequestOnly) {
  auto& store = ContainerExitCodeStore::shared();
  for (const auto* id : {&target.nativeId, &target.hexId}) {
    if (id->empty()) continue;
    auto code = store.get(*id);
    if (!code) continue;
    if (afterRequestOnly) {
      auto finished = store.finishedAt(*id);
      if (!finished || *finished < target.requestedAt) continue;
    }
    return *code;
  }
  return std::nullopt;
}

asio::awaitable<Record> ContainerWaitRoute::resolveNotRunning(Target target,
                                                              std::shared_ptr<ClientContainerProtocol> client,
                                                              ContainerWaitCondition condition,
                                                              std::shared_ptr<EventStream> events, Timing timing) {
  using namespace asio::experimental::awaitable_operators;
  const bool nextExit = condition == ContainerWaitCondition::nextExit;
  // Four matches the settle() calls below; change both together.
  auto race = std::make_shared<Race>(4);
  // The bridge's wait answers a code of an earlier run at once, so next-exit leaves it out and
  // polls until the container stops or goes instead.
  auto first = nextExit ? storePoll(target, true, std::numeric_limits<std::int64_t>::max(), timing)
                        : bridgeWait(client, target, condition);
  // This store poll is bounded in both modes. For next-exit the first and fourth sources are
  // unbounded in practice, so the wait can last as long as the container runs.
  auto second = storePoll(target, nextExit, timing.polls, timing);
  auto third = dieWatchUntilOthersEnd(events, target, race);
  auto fourth = statePoll(client, target, nextExit ? std::numeric_limits<std::int64_t>::max() : timing.polls, timing);
  // The first source to settle wins and the others are cancelled. Only the third passes true,
  // because Race::end() must tell the die watch from the rest.
  auto result = co_await (settle(std::move(first), race, false, target.reference) ||
                          settle(std::move(second), race, false, target.reference) ||
                          settle(std::move(third), race, true, target.reference) ||
                          settle(std::move(fourth), race, false, target.reference));
  co_return pick(result);
}

asio::awaitable<Record> ContainerWaitRoute::resolveRemoved(Target target, std::shared_ptr<ClientContainerProtocol> client,
                                                           Timing timing) {
  // Followed by the container's own ID: it may be gone before a second look-up by reference
  // could find it (an automatically removed run ends with its removal).
  while (co_await presence(*client, target.nativeId) != Presence::gone)
    if (!co_await pause(timing.poll)) co_return codeRecord(0);
  // Read after the removal with the same grace as after a stop, because the code may be recorded
  // late.
  auto record = co_await codeAfterExit(target, timing);
  co_return record.value_or(codeRecord(0));
}

asio::awaitable<Record> ContainerWaitRoute::resolveHealthy(Target target, std::shared_ptr<ClientContainerProtocol> client,
                                                           std::shared_ptr<HealthCheckManager> health, Timing timing) {
  // Without a health manager, or without a health record further down, the answer is 1 at once, as
  // there is nothing to poll.
  if (!health) co_return codeRecord(1);
  for (;;) {
    auto record = health->currentHealth(target.nativeId);
    if (!record) co_return codeRecord(1);
    if (record->Status == "healthy") co_return codeRecord(0);
    // Checked after the health record, so a container already known as healthy answers 0 without a
    // look-up.
    if (co_await presence(*client, target.nativeId) != Presence::running) break;
    if (!co_await pause(timing.healthPoll)) co_return codeRecord(0);
  }
  // The fallback is 1, unlike the 0 used elsewhere, so a container that stopped before it was
  // healthy is not reported as a success when its code is unknown.
  co_return codeRecord(recordedCode(target, false).value_or(1));
}

RouteHandler ContainerWaitRoute::handler(std::shared_ptr<ClientContainerProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    const auto id = requiredId(request);
    const auto wanted = condition(request.query("condition"));
    const auto snapshot = co_await lookUp(*client, id);
    // The request time is taken after the look-up and is what recordedCode() compares finish times
    // with for next-exit.
    Target target{id, snapshot.configuration.id, DockerContainerID::hexId(snapshot), std::chrono::system_clock::now()};

    std::optional<Record> immediate;
    // Only not-running can be met already at this point; next-exit on a stopped container goes on
    // to wait for another run. The code comes from the store by ID, then from the last run, else
    // it is 0.
    if (wanted == ContainerWaitCondition::notRunning && !stillRuns(snapshot.status)) {
      auto last = ContainerExitCodeStore::shared().lastRun(snapshot);
      immediate = codeRecord(recordedCode(target, false).value_or(last ? last->code : 0));
    }
    std::shared_ptr<EventStream> events;
    std::shared_ptr<HealthCheckManager> health;
    if (request.hasApplication()) {
      // Subscribed before the head goes out, so a "die" right after it is not missed.
      auto broadcaster = request.application().storage().get<EventBroadcasterKey>();
      // Just the two conditions that run the race read the stream, so the others do not subscribe.
      if (!immediate && broadcaster && *broadcaster &&
          (wanted == ContainerWaitCondition::notRunning || wanted == ContainerWaitCondition::nextExit))
        events = (*broadcaster)->stream();
      health = request.application().storage().get<HealthCheckManagerKey>().value_or(nullptr);
    }

    // The body runs after this handler has returned, so it holds copies and shared owners and does
    // not touch the request.
    auto body = [client, target, wanted, immediate, events, health](Http::BodyWriter& writer) -> Http::awaitable<void> {
      // Cancels the subscription however the body coroutine ends, by an exception or a
      // cancellation as well.
      struct Unsubscribe {
        std::shared_ptr<EventStream> events;
        ~Unsubscribe() {
          if (events) events->cancel();
        }
      } unsubscribe{events};
      Record record{};
      if (immediate) {
        record = *immediate;
      } else if (wanted == ContainerWaitCondition::removed) {
        record = co_await resolveRemoved(target, client);
      } else if (wanted == ContainerWaitCondition::healthy) {
        record = co_await resolveHealthy(target, client, health);
      } else {
        record = co_await resolveNotRunning(target, client, wanted, events);
      }
      std::string encoded;
      // The status is already settled as 200 here, so a failure to encode or write cannot become
      // an error reply and the body just ends.
      try {
        encoded = Models::encode(record);
      } catch (...) {
        co_return;
      }
      try {
        co_await writer.write(encoded);
      } catch (...) {
      }
    };
    co_return Http::Response::stream(200, std::move(body), "application/json");
  };
}

}  // namespace keelbridge
