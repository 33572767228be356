/*
 * Checks how differences between two listings of a container host become Docker-style events, and
 * how a polling loop publishes them. Three tests call the watcher's static functions directly on
 * hand-built data, comparing each result in full and in order. The last test runs the loop on its
 * own thread against an in-memory host and reads what it publishes through a stream opened on the
 * shared broadcaster before the loop starts. Host state is changed from the test thread while the
 * loop runs, and the test ends by cancelling the loop and joining its thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hostservice/fake/FakeHost.hpp>

#include <thread>

#include "../Http/TestSupport.hpp"
#include "Events/EventBroadcaster.hpp"
#include "Events/ExternalEventWatcher.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"

using namespace keelbridge;
using kbtest::runAwaitable;
using Watcher = ExternalEventWatcher;

namespace {

// The creation timestamp is the same in each snapshot unless the caller's labels already hold one,
// because emplace leaves an existing key alone. Two snapshots of one id therefore differ only in
// status and in the extra labels.
hostservice::ContainerSnapshot snapshot(const std::string& id, hostservice::RuntimeStatus status,
                                        std::map<std::string, std::string> labels = {}) {
  hostservice::ContainerSnapshot s;
  s.configuration.id = id;
  s.configuration.image.reference = "docker.io/library/alpine:3";
  labels.emplace("keelbridge.creation-timestamp", "1700000000");
  s.configuration.labels = std::move(labels);
  s.status = status;
  return s;
}

// Flattens each event to "action id name" so that one assertion covers a whole list, order
// included. at() throws when the name attribute is missing, so such an event fails the test
// instead of comparing as an empty name.
std::vector<std::string> actions(const std::vector<DockerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Action + " " + e.Actor.ID + " " + e.Actor.Attributes.at("name"));
  return out;
}

// The next event within `timeout`, or none.
std::shared_ptr<const PublishedEvent> nextWithin(EventStream& stream, std::chrono::milliseconds timeout) {
  // The closure is a temporary, and the coroutine reaches its captures through it. That works
  // because runAwaitable has the result before the full expression ends; storing the awaitable and
  // running it later would leave the captures dangling.
  return runAwaitable([&]() -> Http::awaitable<std::shared_ptr<const PublishedEvent>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    // The || operator finishes with whichever side completes first and cancels the other, so a
    // timeout leaves no pending read behind on the stream. Index 0 is the stream's value and index
    // 1 is the timer.
    auto result = co_await (stream.next() || timer.async_wait(boost::asio::use_awaitable));
    if (result.index() == 0) co_return std::get<0>(result);
    co_return nullptr;
  }());
}

}  // namespace

TEST(ExternalEventWatcher, ContainerTransitions) {
  using S = hostservice::RuntimeStatus;
  auto running = snapshot("web", S::running);
  auto stopping = snapshot("web", S::stopping);
  auto stopped = snapshot("web", S::stopped);
  // The copy keeps the running status, so only the file system error separates the two snapshots
  // and no start or die may come from the change.
  auto failed = running;
  failed.filesystemError = "the file system at / reported errors";
  // One key serves all the snapshots of "web", which is what lets the cases pair a previous state
  // with a current one.
  auto hex = DockerContainerID::hexId(running);
  struct Case {
    const char* what;
    Watcher::ContainerMap previous, current;
    std::vector<std::string> expected;
  };
  // A container first seen running gives both create and start, while one first seen stopped gives
  // create alone. Leaving running for stopping already counts as die, so the later step from
  // stopping to stopped adds nothing. The file system error is reported on the change from none to
  // some and is not repeated while it lasts.
  const Case cases[] = {
      {"unchanged", {{hex, running}}, {{hex, running}}, {}},
      {"created running", {}, {{hex, running}}, {"create " + hex + " web", "start " + hex + " web"}},
      {"created stopped", {}, {{hex, stopped}}, {"create " + hex + " web"}},
      {"started", {{hex, stopped}}, {{hex, running}}, {"start " + hex + " web"}},
      {"running to stopping", {{hex, running}}, {{hex, stopping}}, {"die " + hex + " web"}},
      {"stopping to stopped", {{hex, stopping}}, {{hex, stopped}}, {}},
      {"removed", {{hex, stopped}}, {}, {"destroy " + hex + " web"}},
      {"file system failed", {{hex, running}}, {{hex, failed}}, {"filesystem-error " + hex + " web"}},
      {"file system still failed", {{hex, failed}}, {{hex, failed}}, {}},
      {"found failed", {}, {{hex, failed}}, {"create " + hex + " web", "start " + hex + " web", "filesystem-error " + hex + " web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = Watcher::containerTransitions(c.previous, c.current);
    EXPECT_EQ(actions(events), c.expected);
    for (const auto& e : events) {
      EXPECT_EQ(e.Type, "container");
      EXPECT_EQ(e.from, "docker.io/library/alpine:3");
      if (e.Action == "filesystem-error") EXPECT_EQ(e.Actor.Attributes.at("error"), "the file system at / reported errors");
    }
  }
}

TEST(ExternalEventWatcher, ImageTransitions) {
  struct Case {
    const char* what;
    Watcher::ImageMap previous, current;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"pulled", {}, {{"alpine:3", "sha256:a"}}, {"pull alpine:3 alpine"}},
      {"re-pulled to a new digest",
       {{"alpine:3", "sha256:a"}},
       {{"alpine:3", "sha256:b"}},
       {"pull alpine:3 alpine", "delete sha256:a sha256:a"}},
      {"tagged", {{"alpine:3", "sha256:a"}}, {{"alpine:3", "sha256:a"}, {"mine:1", "sha256:a"}}, {"tag sha256:a mine:1"}},
      {"untagged, digest kept",
       {{"alpine:3", "sha256:a"}, {"mine:1", "sha256:a"}},
       {{"alpine:3", "sha256:a"}},
       {"untag sha256:a mine:1"}},
      {"last reference removed", {{"alpine:3", "sha256:a"}}, {}, {"untag sha256:a alpine:3", "delete sha256:a sha256:a"}},
      {"skipped references still count for delete",
       {{"untagged@sha256:c", "sha256:c"}, {"x:<none>", "sha256:d"}},
       {{"untagged@sha256:e", "sha256:e"}},
       {"delete sha256:c sha256:c", "delete sha256:d sha256:d"}},
      {"registry port is not a tag", {}, {{"localhost:5000/app", "sha256:f"}}, {"pull localhost:5000/app localhost:5000/app"}},
      {"digest reference", {}, {{"app@sha256:f", "sha256:f"}}, {"pull app@sha256:f app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(actions(Watcher::imageTransitions(c.previous, c.current)), c.expected);
  }
}

TEST(ExternalEventWatcher, DedupIDs) {
  // A pull can be known by its full reference and by the short form a client typed.
  // "docker.io/library/alpine:3" also yields "alpine:3", "docker.io/me/app:1" also yields
  // "me/app:1", and a ghcr.io reference has no short form.
  auto pull = [](const std::string& ref) { return DockerEvent::make(ref, "image", "pull", {}); };
  EXPECT_EQ(Watcher::dedupIDs(pull("docker.io/library/alpine:3")),
            (std::vector<std::string>{"docker.io/library/alpine:3", "alpine:3"}));
  EXPECT_EQ(Watcher::dedupIDs(pull("docker.io/me/app:1")), (std::vector<std::string>{"docker.io/me/app:1", "me/app:1"}));
  EXPECT_EQ(Watcher::dedupIDs(pull("ghcr.io/me/app:1")), (std::vector<std::string>{"ghcr.io/me/app:1"}));
  // The short form is added for the pull but not for this tag event on the same reference, hence a
  // single ID.
  EXPECT_EQ(Watcher::dedupIDs(DockerEvent::make("docker.io/library/alpine:3", "image", "tag", {})).size(), 1u);
}

// The polling loop against the in-memory host: baseline first, then changes made behind the
// server's back, a failed listing, the server's own events dropped, DNS forwarders ignored.
TEST(ExternalEventWatcher, PollsTheHostService) {
  using S = hostservice::RuntimeStatus;
  auto host = hostservice::fake::FakeHost::make();
  host->addContainer(snapshot("old", S::running));
  host->addContainer(snapshot("dns", S::running, {{"keelbridge.role", "dns"}}));
  hostservice::fake::FakeImage image;
  image.record = hostservice::ImageRecord("docker.io/library/alpine:3", {{"digest", "sha256:a"}});
  host->addImage(image);

  auto broadcaster = std::make_shared<EventBroadcaster>();
  // Subscribing before the loop is spawned means that no event of the first polls can be missed,
  // which the "baseline only" check depends on.
  auto stream = broadcaster->stream();
  Watcher watcher(broadcaster, host, nullptr, nullptr, std::chrono::milliseconds(40));
  boost::asio::io_context context;
  boost::asio::cancellation_signal stop;
  boost::asio::co_spawn(context, watcher.run(), boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  // The coroutine was spawned before this thread starts, so run() finds work at once and keeps
  // going until the watcher ends.
  std::thread loop([&] { context.run(); });

  EXPECT_EQ(nextWithin(*stream, std::chrono::milliseconds(200)), nullptr);  // baseline only

  auto web = snapshot("web", S::running);
  auto webHex = DockerContainerID::hexId(web);
  host->addContainer(web);
  auto create = nextWithin(*stream, std::chrono::seconds(5));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->event.Action, "create");
  EXPECT_EQ(create->event.Actor.ID, webHex);
  auto start = nextWithin(*stream, std::chrono::seconds(5));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->event.Action, "start");

  // A listing that fails once: the next good poll reports against the last good baseline.
  host->inject("container.list", {hostservice::HostError(hostservice::ErrorCode::interrupted, "gone"), false,
                                  std::chrono::milliseconds(0), 1});
  // The last good listing has web as running, so the change is still seen as running to stopped
  // and gives die.
  host->setStatus("web", S::stopped);
  auto die = nextWithin(*stream, std::chrono::seconds(5));
  ASSERT_NE(die, nullptr);
  EXPECT_EQ(die->event.Action, "die");

  // The server publishes "start" itself; the watcher's own "start" is dropped.
  broadcaster->broadcast(DockerEvent::simpleEvent(webHex, "container", "start", "alpine", "web"));
  // Takes the server's own start off the stream, so that the loop further down collects only what
  // is published after it.
  ASSERT_NE(nextWithin(*stream, std::chrono::seconds(1)), nullptr);
  host->setStatus("web", S::running);
  host->setStatus("dns", S::stopped);
  {
    // The watcher's thread reads the host at the same time, so the direct change to the map is
    // made under the host's mutex.
    std::lock_guard lock(host->mutex);
    host->imagesByReference.erase("docker.io/library/alpine:3");
  }
  std::vector<std::string> seen;
  // Collects until 400 ms pass without an event, so an unwanted start for web or die for dns would
  // end up in the list too.
  while (auto event = nextWithin(*stream, std::chrono::milliseconds(400))) {
    seen.push_back(event->event.Action + " " + event->event.Actor.ID);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"untag sha256:a", "delete sha256:a"}));

  // A cancellation signal is not thread-safe, so it is emitted from the thread that runs the
  // context rather than from here.
  boost::asio::post(context, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  // The thread uses the context and the watcher, which are locals, so it has to finish before they
  // are destroyed.
  loop.join();  // run() returns once cancelled
}
