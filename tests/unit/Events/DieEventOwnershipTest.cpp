/*
 * Checks who may publish the "die" event of a container run: an exit monitor or the start path.
 * beginRun and beginRestartedRun hand out an epoch that names the run, and later calls pass it
 * back. A monitor claims directly, while the start path first reserves the run for a generation
 * and then claims with the same one. The first successful claim decides the run, so later claims
 * on it fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <array>
#include <thread>

#include "Events/DieEventOwnership.hpp"

using keelbridge::DieEventOwnership;

// As long as nobody has claimed the run, beginRun joins it and returns its epoch. Once it is
// claimed, the next call opens a new run with a higher epoch.
TEST(DieEventOwnership, BeginRunReusesUndecidedRun) {
  DieEventOwnership ownership;
  auto e1 = ownership.beginRun("a");
  EXPECT_EQ(ownership.beginRun("a"), e1);
  EXPECT_TRUE(ownership.claimForMonitor("a", e1));
  EXPECT_GT(ownership.beginRun("a"), e1);
}

// All container IDs draw from one counter, so an epoch is not reused between containers.
TEST(DieEventOwnership, EpochsAreGlobal) {
  DieEventOwnership ownership;
  EXPECT_EQ(ownership.beginRun("A"), 1);
  EXPECT_EQ(ownership.beginRun("B"), 2);
  EXPECT_EQ(ownership.beginRestartedRun("A"), 3);
}

// A restart opens a new run even though the current one is undecided. Only the run just before it
// is kept, so that its late exit can still be claimed: opening e3 drops e1 and leaves e2.
TEST(DieEventOwnership, RestartedRunKeepsPreviousDropsOlder) {
  DieEventOwnership ownership;
  auto e1 = ownership.beginRun("a");
  auto e2 = ownership.beginRestartedRun("a");
  EXPECT_NE(e1, e2);
  auto e3 = ownership.beginRestartedRun("a");
  EXPECT_FALSE(ownership.run("a", e1).has_value());
  EXPECT_TRUE(ownership.claimForMonitor("a", e2));  // previous run still claimable
  EXPECT_TRUE(ownership.run("a", e3).has_value());
  // A claimed run stays on record here, so both e2 and e3 are counted.
  EXPECT_EQ(ownership.runCount(), 2u);
}

// Runs both claims in each order. In the second row the reservation for 5 shuts the monitor out,
// and the start path, claiming with 4, does not match it either, so nobody wins.
TEST(DieEventOwnership, ClaimRules) {
  struct Case {
    const char* what;
    bool reserve;
    std::int64_t reservedGeneration;
    bool monitorFirst;
    std::int64_t startGeneration;
    bool monitorWins;
    bool startWins;
  };
  const Case cases[] = {
      {"reserved: start wins, monitor loses", true, 4, false, 4, false, true},
      {"reserved for another generation: nobody", true, 5, false, 4, false, false},
      {"no reservation: monitor wins", false, 0, false, 4, true, false},
      {"monitor claims before the reservation", true, 4, true, 4, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DieEventOwnership ownership;
    auto epoch = ownership.beginRun("c");
    bool monitor = false;
    if (c.monitorFirst) monitor = ownership.claimForMonitor("c", epoch);
    if (c.reserve) ownership.reserveForStart("c", epoch, c.reservedGeneration);
    if (!c.monitorFirst) monitor = ownership.claimForMonitor("c", epoch);
    bool start = ownership.claimForStart("c", epoch, c.startGeneration);
    EXPECT_EQ(monitor, c.monitorWins);
    EXPECT_EQ(start, c.startWins);
    // A second claim fails for both sides in every row, including the one without a winner.
    EXPECT_FALSE(ownership.claimForStart("c", epoch, c.startGeneration));
    EXPECT_FALSE(ownership.claimForMonitor("c", epoch));
  }
}

// Forgetting a container with an undecided run leaves that run open for one claim, after which its
// record goes. A run already decided is dropped by forget at once.
TEST(DieEventOwnership, ForgetKeepsUndecidedRunClaimableOnce) {
  DieEventOwnership ownership;
  ownership.forget("never-seen");
  auto epoch = ownership.beginRun("c");
  ownership.forget("c");
  EXPECT_TRUE(ownership.claimForMonitor("c", epoch));
  EXPECT_FALSE(ownership.run("c", epoch).has_value());
  EXPECT_FALSE(ownership.claimForMonitor("c", epoch));
  // The counter is not reset by forget, so an old epoch cannot match a new run.
  EXPECT_GT(ownership.beginRun("c"), epoch);

  auto decided = ownership.beginRestartedRun("d");
  ownership.reserveForStart("d", decided, 1);
  EXPECT_TRUE(ownership.claimForStart("d", decided, 1));
  ownership.forget("d");
  EXPECT_FALSE(ownership.run("d", decided).has_value());
}

// The start path and an attached monitor race on each run's exit; every run gets exactly
// one "die", whichever claims first.
TEST(DieEventOwnership, ExactlyOneDiePerRunUnderConcurrency) {
  // Per run: the start path reserves and claims while three exit monitors that joined the same
  // run claim at the same moment. A claim that tests and sets in two steps lets two through.
  DieEventOwnership ownership;
  constexpr int runs = 2000;
  constexpr int monitors = 3;
  std::vector<std::int64_t> epochs(runs);
  std::vector<std::array<std::int64_t, monitors>> monitorEpochs(runs);
  std::vector<std::atomic<int>> dies(runs);
  std::atomic<int> startWins{0}, monitorWins{0};
  std::barrier sync(1 + monitors);
  // 2000 runs share 50 IDs, so each ID goes through 40 runs and earlier ones are still on record
  // when a new one opens.
  auto id = [](int i) { return "c" + std::to_string(i % 50); };

  std::thread starter([&] {
    for (int i = 0; i < runs; ++i) {
      epochs[i] = ownership.beginRestartedRun(id(i));
      sync.arrive_and_wait();  // run open
      // Without this wait a monitor could call beginRun after the run was already claimed, and
      // would open a new run instead of joining this one.
      sync.arrive_and_wait();  // the monitors have joined it
      // Only even runs are reserved, with the run number as generation.
      if (i % 2 == 0) ownership.reserveForStart(id(i), epochs[i], i);
      if (ownership.claimForStart(id(i), epochs[i], i)) {
        dies[i]++;
        startWins++;
      }
      // Ends the round for all four threads, so none of them enters the next run early.
      sync.arrive_and_wait();
    }
  });
  std::vector<std::thread> watchers;
  for (int m = 0; m < monitors; ++m) {
    watchers.emplace_back([&, m] {
      for (int i = 0; i < runs; ++i) {
        sync.arrive_and_wait();
        // Must return the starter's epoch, as the run is still undecided; this is checked after
        // the joins. Each thread writes its own slot, so no lock is needed.
        monitorEpochs[i][m] = ownership.beginRun(id(i));
        sync.arrive_and_wait();
        if (ownership.claimForMonitor(id(i), monitorEpochs[i][m])) {
          dies[i]++;
          monitorWins++;
        }
        sync.arrive_and_wait();
      }
    });
  }
  starter.join();
  for (auto& w : watchers) w.join();
  for (int i = 0; i < runs; ++i) {
    for (auto epoch : monitorEpochs[i]) EXPECT_EQ(epoch, epochs[i]) << "run " << i;
    EXPECT_EQ(dies[i].load(), 1) << "run " << i;
  }
  // Odd runs are never reserved: only a monitor can publish their "die".
  EXPECT_GE(monitorWins.load(), runs / 2);
  // Monitors can also win even runs by claiming before the reservation, so only the sum is fixed.
  EXPECT_EQ(startWins.load() + monitorWins.load(), runs);
}
