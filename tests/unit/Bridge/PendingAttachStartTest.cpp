#include "Utilities/Bridge/PendingAttachStart.hpp"

#include "BridgeTestSupport.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

using namespace bridge_test;

namespace {

// A pipe set that counts how often it was closed; copies share the count.
struct FakePipes {
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  int id = 0;
  void closeAll() { ++*closes; }
};

using Handoff = keelbridge::BasicPendingAttachStart<FakePipes, int>;
using keelbridge::PendingAttachWaitError;

// Completes when `gone` is set: stands for the attach client's connection ending.
struct Client {
  std::shared_ptr<keelbridge::OneShotEvent> gone = std::make_shared<keelbridge::OneShotEvent>();
  Handoff::ClientGone watcher() const {
    auto event = gone;
    return [event]() -> asio::awaitable<void> { co_await event->wait(); };
  }
};

// An attach parked on "c" with its pipes and client; attach() starts its wait for the start.
struct ParkedAttach {
  asio::io_context ioc;
  Handoff handoff{10s};
  FakePipes pipes{.id = 7};
  Client client;
  std::optional<Handoff::Token> token = handoff.park("c", pipes, ioc.get_executor());
  std::optional<int> attached;
  bool returned = false;

  void attach() {
    asio::co_spawn(ioc, [this]() -> asio::awaitable<void> {
      attached = co_await handoff.awaitStart("c", *token, pipes, client.watcher());
      returned = true;
    }, asio::detached);
  }
};

}  // namespace

TEST(PendingAttachStart, AttachAdoptThenStartDeliversTheProcess) {
  ParkedAttach f;
  std::optional<FakePipes> claimed;
  ASSERT_TRUE(f.token);
  f.attach();
  asio::co_spawn(f.ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    claimed = co_await f.handoff.claim("c");
    EXPECT_TRUE(f.handoff.finish("c", 1234));
  }, asio::detached);
  EXPECT_TRUE(runUntil(f.ioc, [&] { return f.attached.has_value(); }));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, 7);
  EXPECT_EQ(f.attached, 1234);
  EXPECT_EQ(*f.pipes.closes, 0);
  EXPECT_EQ(f.handoff.size(), 0u);
}

TEST(PendingAttachStart, ClaimWaitsForAdoptionAndGetsThePipes) {
  asio::io_context ioc;
  Handoff handoff(10s);
  FakePipes pipes;
  auto token = handoff.park("c", pipes, ioc.get_executor());
  std::optional<FakePipes> claimed;
  bool claimReturned = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    claimed = co_await handoff.claim("c");
    claimReturned = true;
  }, asio::detached);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(5ms);
    EXPECT_FALSE(claimReturned);
    EXPECT_TRUE(handoff.adopt("c", *token));
    EXPECT_TRUE(handoff.adopt("c", *token));  // adopting twice succeeds twice
  }, asio::detached);
  EXPECT_TRUE(runUntil(ioc, [&] { return claimReturned; }));
  EXPECT_TRUE(claimed);
  // The entry is claimed: the attach can no longer withdraw, a second claim gets nothing.
  EXPECT_FALSE(handoff.cancel("c", *token));
  EXPECT_FALSE(runAwaitable(handoff.claim("c")));
}

TEST(PendingAttachStart, UnadoptedEntryIsReleasedAfterTheWindow) {
  asio::io_context ioc;
  Handoff handoff(20ms);
  FakePipes pipes;
  auto token = handoff.park("c", pipes, ioc.get_executor());
  std::optional<FakePipes> claimed{FakePipes{}};
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { claimed = co_await handoff.claim("c"); }, asio::detached);
  ioc.run();
  EXPECT_FALSE(claimed);
  EXPECT_EQ(*pipes.closes, 1);
  EXPECT_EQ(handoff.size(), 0u);
  EXPECT_FALSE(handoff.adopt("c", *token));
  Client client;
  EXPECT_FALSE(runAwaitable(handoff.awaitStart("c", *token, pipes, client.watcher())));
}

TEST(PendingAttachStart, OutcomeReachesAnAttachThatAsksAfterTheFinish) {
  asio::io_context ioc;
  Handoff handoff(10s);
  FakePipes pipes;
  // Each case: park, adopt, claim, finish, and only then wait; the entry is gone afterwards.
  auto parkedAndClaimed = [&](const std::string& id) {
    auto token = handoff.park(id, pipes, ioc.get_executor());
    EXPECT_TRUE(handoff.adopt(id, *token));
    EXPECT_FALSE(handoff.finish(id, 1));  // not claimed yet: changes nothing
    EXPECT_TRUE(runAwaitable(handoff.claim(id)));
    return *token;
  };
  auto token = parkedAndClaimed("c");
  EXPECT_TRUE(handoff.finish("c", 5));
  EXPECT_EQ(runAwaitable(handoff.waitForStart("c", token)), 5);

  // A failed start reaches the waiter as the start's error.
  token = parkedAndClaimed("d");
  EXPECT_TRUE(handoff.finish("d", std::make_exception_ptr(std::runtime_error("bootstrap failed"))));
  EXPECT_THROW(runAwaitable(handoff.waitForStart("d", token)), std::runtime_error);
  EXPECT_EQ(handoff.size(), 0u);
  ioc.stop();
}

TEST(PendingAttachStart, SecondParkIsRefusedAndStaleTokensHaveNoEffect) {
  asio::io_context ioc;
  Handoff handoff(10s);
  FakePipes first, second;
  auto token = handoff.park("c", first, ioc.get_executor());
  ASSERT_TRUE(token);
  EXPECT_FALSE(handoff.park("c", second, ioc.get_executor()));
  EXPECT_FALSE(handoff.adopt("c", "not-the-token"));
  EXPECT_TRUE(handoff.cancel("c", *token));
  EXPECT_FALSE(handoff.cancel("c", *token));
  EXPECT_FALSE(handoff.adopt("c", *token));
  EXPECT_THROW(runAwaitable(handoff.waitForStart("c", *token)), PendingAttachWaitError);
  EXPECT_EQ(*first.closes, 0);  // cancel leaves the closing to its caller
  EXPECT_FALSE(handoff.finish("c", 1));
  EXPECT_FALSE(handoff.finish("nothing-parked", 1));
  EXPECT_FALSE(runAwaitable(handoff.claim("nothing-parked")));
  ioc.stop();
}

TEST(PendingAttachStart, CancelBeforeClaimFailsTheWaiter) {
  asio::io_context ioc;
  Handoff handoff(10s);
  FakePipes pipes;
  auto token = handoff.park("c", pipes, ioc.get_executor());
  ASSERT_TRUE(handoff.adopt("c", *token));
  bool failed = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    try {
      co_await handoff.waitForStart("c", *token);
    } catch (const PendingAttachWaitError&) {
      failed = true;
    }
  }, asio::detached);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    EXPECT_TRUE(handoff.cancel("c", *token));
  }, asio::detached);
  EXPECT_TRUE(runUntil(ioc, [&] { return failed; }));
  EXPECT_TRUE(failed);
}

TEST(PendingAttachStart, ExactlyOneOfTwoConcurrentClaimsGetsThePipes) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context ioc;
    Handoff handoff(10s);
    FakePipes pipes;
    auto token = handoff.park("c", pipes, ioc.get_executor());
    std::atomic<int> winners{0}, finished{0};
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(asio::make_strand(ioc), [&]() -> asio::awaitable<void> {
        if (co_await handoff.claim("c")) ++winners;
        ++finished;
      }, asio::detached);
    asio::co_spawn(asio::make_strand(ioc), [&]() -> asio::awaitable<void> {
      if (round % 2) co_await sleepFor(100us);
      handoff.adopt("c", *token);
    }, asio::detached);
    std::thread stopper([&] {
      while (finished < 2) std::this_thread::yield();
      ioc.stop();
    });
    runThreads(ioc, 3);
    stopper.join();
    EXPECT_EQ(winners, 1) << round;
  }
}

// Client leaves before the claim: the entry goes, the pipes are closed, a waiting start
// proceeds without pipes.
TEST(PendingAttachStart, ClientLeavingBeforeTheClaimReleasesEverything) {
  ParkedAttach f;
  f.attached = -99;
  f.attach();
  asio::co_spawn(f.ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    f.client.gone->set();
  }, asio::detached);
  EXPECT_TRUE(runUntil(f.ioc, [&] { return f.returned; }));
  EXPECT_FALSE(f.attached);
  EXPECT_EQ(*f.pipes.closes, 1);
  EXPECT_EQ(f.handoff.size(), 0u);
  EXPECT_FALSE(runAwaitable(f.handoff.claim("c")));
}

// A start that claimed the pipes and then never reports must not keep the attach waiting once
// its client has left; the start's late finish then learns that nobody takes the process.
TEST(PendingAttachStart, ClientLeavingAfterTheClaimEndsTheWait) {
  ParkedAttach f;
  bool checked = false;
  f.attach();
  asio::co_spawn(f.ioc, [&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    EXPECT_TRUE(co_await f.handoff.claim("c"));
    co_await sleepFor(2ms);
    EXPECT_FALSE(f.returned);
    f.client.gone->set();
    co_await sleepFor(2ms);
    EXPECT_TRUE(f.returned);
    EXPECT_FALSE(f.handoff.finish("c", 3));
    checked = true;
  }, asio::detached);
  EXPECT_TRUE(runUntil(f.ioc, [&] { return checked; }));
  EXPECT_TRUE(f.returned);
  EXPECT_FALSE(f.attached);
  EXPECT_EQ(*f.pipes.closes, 0);  // the start owns the pipes after its claim
  EXPECT_EQ(f.handoff.size(), 0u);
  // The container can be attached to again.
  EXPECT_TRUE(f.handoff.park("c", f.pipes, f.ioc.get_executor()));
}

TEST(PendingAttachStart, RealPipeSetIsClosedWhenTheWindowEnds) {
  asio::io_context ioc;
  keelbridge::PendingAttachStart handoff(5ms);
  auto made = keelbridge::StdioPipes::make(keelbridge::StdioPipes::standardInput | keelbridge::StdioPipes::standardOutput);
  ASSERT_TRUE(made);
  auto pipes = std::make_shared<keelbridge::StdioPipes>(std::move(*made));
  ASSERT_TRUE(pipes->stdoutPipe->read.valid());
  ASSERT_TRUE(handoff.park("c", pipes, ioc.get_executor()));
  ioc.run();
  EXPECT_FALSE(pipes->stdoutPipe->read.valid());
  EXPECT_FALSE(pipes->stdinPipe->write.valid());
  EXPECT_EQ(handoff.size(), 0u);
}
