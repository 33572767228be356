/*
 * Checks how a wrapper around a rebuildable client reacts when an operation fails. An operation
 * receives the current client; if it fails with an interrupted connection, the wrapper builds a
 * new client and runs the operation once more. The tests count runs, rebuilds and client
 * generations to tell a retry on a new client from a repeat on the old one.
 */
#include "Clients/ReconnectingContainerClient.hpp"

#include "../Bridge/BridgeTestSupport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <stdexcept>

namespace {

using namespace bridge_test;
using hostservice::ErrorCode;
using hostservice::HostError;

// A stand-in client: the generation tells which rebuild made it.
struct Client {
  int generation;
};

struct Fixture {
  int made = 0;
  // The factory counts from zero, so the first client is generation 0 and the first replacement is
  // 1. It captures this, so a copied fixture would still count in the original one.
  keelbridge::ReconnectingContainerClient<Client> client{[this] { return std::make_shared<Client>(Client{made++}); }};
};

HostError interrupted() { return HostError(ErrorCode::interrupted, "connection to the host service interrupted"); }

TEST(ReconnectingContainerClient, InterruptedCallRunsTwiceOnARebuiltClient) {
  Fixture f;
  std::vector<int> generations;
  auto op = [&](Client& c) -> asio::awaitable<int> {
    generations.push_back(c.generation);
    if (generations.size() == 1) throw interrupted();
    co_return 42;
  };
  EXPECT_EQ(runAwaitable(f.client.withClient(op)), 42);
  // One run on the first client and one on its replacement; {0, 0} would mean a retry on the stale
  // connection.
  EXPECT_EQ(generations, (std::vector<int>{0, 1}));
  EXPECT_EQ(f.client.reconnectCount(), 1);
}

TEST(ReconnectingContainerClient, SecondInterruptionIsFinalAndCountsOneRebuild) {
  Fixture f;
  int runs = 0;
  auto op = [&](Client&) -> asio::awaitable<void> {
    ++runs;
    throw HostError(ErrorCode::interrupted, "run " + std::to_string(runs));
    // Never reached, but it makes the lambda a coroutine, so the throw happens when the operation
    // is awaited and not when it is called.
    co_return;
  };
  try {
    runAwaitable(f.client.withClient(op));
    FAIL() << "expected the second failure";
  } catch (const HostError& e) {
    // The text carries the run number, which proves that the second error comes out and not the
    // stored first one.
    EXPECT_EQ(e.message(), "run 2");
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(f.client.reconnectCount(), 1);
}

TEST(ReconnectingContainerClient, OtherFailuresPassAfterOneRun) {
  struct Case {
    const char* name;
    std::exception_ptr error;
  };
  // The runtime_error says "interrupted" only in its text: the wrapper must go by the error code,
  // not the wording.
  std::vector<Case> cases{
      {"not found", std::make_exception_ptr(HostError(ErrorCode::notFound, "container with id x not found"))},
      {"timeout", std::make_exception_ptr(HostError(ErrorCode::timeout, "slow"))},
      {"cancelled", std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))},
      {"not a host error", std::make_exception_ptr(std::runtime_error("interrupted"))},
      {"cause is not a host error", std::make_exception_ptr(HostError(ErrorCode::internalError, "x"))},
  };
  for (const auto& c : cases) {
    Fixture f;
    int runs = 0;
    auto op = [&](Client&) -> asio::awaitable<void> {
      ++runs;
      std::rethrow_exception(c.error);
      co_return;
    };
    EXPECT_ANY_THROW(runAwaitable(f.client.withClient(op))) << c.name;
    EXPECT_EQ(runs, 1) << c.name;
    EXPECT_EQ(f.client.reconnectCount(), 0) << c.name;
  }
}

TEST(ReconnectingContainerClient, InterruptedCauseDeepInTheChainCounts) {
  auto root = std::make_shared<const HostError>(interrupted());
  auto middle = std::make_shared<const HostError>(ErrorCode::internalError, "xpc", root);
  // The interrupted error sits two causes down: unknown, then internalError, then interrupted. The
  // check has to walk the whole chain.
  HostError outer(ErrorCode::unknown, "request failed", middle);
  EXPECT_TRUE(keelbridge::ReconnectingContainerClient<Client>::isStaleConnection(outer));
  // The outer code is the same as above, so the cause alone makes the difference.
  EXPECT_FALSE(keelbridge::ReconnectingContainerClient<Client>::isStaleConnection(
      HostError(ErrorCode::unknown, "x", std::make_shared<const HostError>(ErrorCode::notFound, "y"))));

  Fixture f;
  int runs = 0;
  auto op = [&](Client&) -> asio::awaitable<int> {
    if (++runs == 1) throw outer;
    co_return runs;
  };
  EXPECT_EQ(runAwaitable(f.client.withClient(op)), 2);
  EXPECT_EQ(f.client.reconnectCount(), 1);
}

// Two calls that fail on the same client: one rebuild, both retried on the new client; a
// call that read the client before the rebuild and fails later does not rebuild again.
TEST(ReconnectingContainerClient, ConcurrentInterruptionsRebuildOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  Fixture f;
  std::vector<int> generations;
  auto op = [&](Client& c) -> asio::awaitable<int> {
    generations.push_back(c.generation);
    if (c.generation == 0) {
      // The pause lets both calls take generation 0 before either fails; without it the first
      // could rebuild before the second starts.
      co_await sleepFor(std::chrono::milliseconds(5));
      throw interrupted();
    }
    co_return c.generation;
  };
  // The && operator awaits both calls together and joins their results into a tuple.
  auto both = [&]() -> asio::awaitable<std::tuple<int, int>> { co_return co_await (f.client.withClient(op) && f.client.withClient(op)); };
  auto [a, b] = runAwaitable(both());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(f.client.reconnectCount(), 1);
  EXPECT_EQ(f.made, 2);
  // Both first runs come before either retry, and both retries see the same replacement.
  EXPECT_EQ(generations, (std::vector<int>{0, 0, 1, 1}));
}

}  // namespace
