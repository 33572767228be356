/*
 * Tests the exchange that lists containers without sending unchanged records again. The caller's
 * cache names the tags it holds, the encoder answers with one entry per container and adds the
 * record where the tag is not among them, and decode puts the full list together from the answer
 * and the held table. That table must be the one the request was made from, so the tests pass it
 * explicitly through both steps. Results are compared in their JSON form.
 */
#include "ContainerListing.hpp"
#include "Transport.hpp"
#include "../HostCommon/ErrorCodeOf.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace hostservice;
using hosttest::codeOf;
using json = nlohmann::json;

namespace {

// The creation time is fixed, so two calls with the same arguments encode identically. The tests
// rely on this when they build the expected record anew instead of keeping the first one.
ContainerSnapshot record(const std::string& id, RuntimeStatus status = RuntimeStatus::stopped) {
  ContainerSnapshot s;
  s.configuration.id = id;
  s.configuration.image.reference = "docker.io/library/busybox:latest";
  s.configuration.initProcess.executable = "sh";
  s.configuration.labels = {{"app", id}};
  s.status = status;
  s.createdDate = Timestamp(std::chrono::milliseconds(1700000000000));
  return s;
}

// One list call through the wire form: the caller's request, the daemon's answer (encoded and
// parsed again as on the socket), the caller's records and how many came in full.
struct Listed {
  std::vector<ContainerSnapshot> records;
  std::size_t sent = 0;
};

Listed listThrough(wire::ContainerListEncoder& daemon, wire::ContainerListCache& cache,
                   const std::vector<ContainerSnapshot>& now) {
  // Taken once and used for both the request and the decoding, since the answer leaves out the
  // records this table already has. Decoding also updates the cache, which is what the next call
  // starts from.
  auto held = cache.held();
  auto reply = json::parse(daemon.encode(now, json::parse(wire::ContainerListCache::request(held).dump())).dump());
  Listed out;
  // contains() adds 1 for an entry that carries its record and 0 for one that has just a tag.
  for (const auto& entry : reply.at("entries")) out.sent += entry.contains("record");
  out.records = cache.decode(reply, held);
  return out;
}

std::vector<json> encoded(const std::vector<ContainerSnapshot>& records) {
  std::vector<json> out;
  for (const auto& r : records) out.push_back(r);
  return out;
}

}  // namespace

TEST(ContainerListing, OnlyChangedRecordsTravelAndTheAnswerIsAlwaysCurrent) {
  auto a = record("a"), b = record("b"), c = record("c");
  auto aRunning = record("a", RuntimeStatus::running);
  aRunning.startedDate = Timestamp(std::chrono::milliseconds(1700000001000));
  auto bRelabelled = b;
  bRelabelled.configuration.labels["app"] = "other";
  struct Step {
    const char* what;
    std::vector<ContainerSnapshot> now;
    std::size_t sent;
  };
  // The counts depend on the order of the steps, as the cache keeps the records of the latest
  // answer and no older ones. In the seventh step b and c are still held from the sixth, but the
  // first form of a was replaced when a started, so 1 of 3 records travels. Removing a container
  // sends nothing: its entry is simply missing.
  const std::vector<Step> steps = {
      {"first call: everything", {a, b}, 2},
      {"nothing changed", {a, b}, 0},
      {"a started", {aRunning, b}, 1},
      {"b's labels changed", {aRunning, bRelabelled}, 1},
      {"a removed", {bRelabelled}, 0},
      {"c created", {bRelabelled, c}, 1},
      {"a's old record again: no longer held", {a, bRelabelled, c}, 1},
      {"empty", {}, 0},
  };
  wire::ContainerListEncoder daemon;
  wire::ContainerListCache cache;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto listed = listThrough(daemon, cache, step.now);
    EXPECT_EQ(listed.sent, step.sent);
    EXPECT_EQ(encoded(listed.records), encoded(step.now));
  }
}

TEST(ContainerListing, RequestsWithoutKnownTagsGetThePlainList) {
  wire::ContainerListEncoder daemon;
  // An empty request object names no tags at all, which differs from naming an empty set: the
  // reply then has "containers" with whole records. The cache must decode this form as well.
  auto reply = daemon.encode({record("a"), record("b")}, json::object());
  ASSERT_TRUE(reply.contains("containers"));
  EXPECT_FALSE(reply.contains("entries"));
  wire::ContainerListCache cache;
  EXPECT_EQ(encoded(cache.decode(reply, cache.held())), encoded({record("a"), record("b")}));
}

TEST(ContainerListing, AnAnswerNamingAnUnsentRecordIsRefused) {
  wire::ContainerListCache cache;
  json reply = json::object();
  // The entry has a tag and no record, and the cache is still empty, so there is nothing to
  // resolve it with. Decoding must fail rather than skip the container.
  reply["entries"] = json::array({wire::obj("tag", "sha256:" + std::string(64, '0'))});
  EXPECT_EQ(codeOf([&] { cache.decode(reply, cache.held()); }), ErrorCode::invalidArgument);
}

TEST(ContainerListing, OverlappingCallsEachUseTheTableTheyStartedWith) {
  wire::ContainerListEncoder daemon;
  wire::ContainerListCache cache;
  auto a = record("a"), b = record("b");
  listThrough(daemon, cache, {a});
  // The first call starts holding a; a second call then replaces the table with b alone.
  auto heldByFirst = cache.held();
  // This reply names a by its tag alone, since the first call still held it. Resolving it against
  // the cache's later table, which has b alone, would fail as in the test above; the table passed
  // to decode is what makes it work.
  auto firstReply = daemon.encode({a}, wire::ContainerListCache::request(heldByFirst));
  listThrough(daemon, cache, {b});
  EXPECT_EQ(encoded(cache.decode(firstReply, heldByFirst)), encoded({a}));
}

TEST(ContainerListing, AnyChangeToTheEncodedRecordIsSent) {
  using Change = std::function<void(ContainerSnapshot&)>;
  struct Case {
    const char* what;
    Change change;
  };
  // Each row changes one thing in the record. The fraction row is the subtle one: 405 and 405.0
  // compare equal as JSON numbers but are written differently, so a comparison by value would miss
  // the change. There the count of sent records is the telling check, not the final comparison.
  const std::vector<Case> cases = {
      {"environment", [](auto& s) { s.configuration.initProcess.environment.push_back("A=1"); }},
      {"user", [](auto& s) { s.configuration.initProcess.user.uid = 1000; }},
      {"architecture spelled another way", [](auto& s) { s.configuration.platform.architecture = "x86_64"; }},
      {"platform OS version", [](auto& s) { s.configuration.platform.osVersion = "1"; }},
      {"image descriptor", [](auto& s) { s.configuration.image.descriptor["size"] = 1; }},
      {"descriptor number written as a fraction", [](auto& s) { s.configuration.image.descriptor["size"] = 405.0; }},
      {"mount option", [](auto& s) { s.configuration.mounts.push_back({"virtiofs", "/a", "/b", {"ro"}}); }},
      {"volume cache", [](auto& s) { s.configuration.mounts.push_back({"volume", "v", "/v", {}, "v", "ext4", "on"}); }},
      {"attachment alias", [](auto& s) { s.configuration.networks.push_back({"default", {"h", {}, {}, {"x"}}}); }},
      {"live address", [](auto& s) { s.networks.push_back({"default", "h", "192.168.64.2/24", "192.168.64.1"}); }},
      {"status", [](auto& s) { s.status = RuntimeStatus::stopping; }},
      {"auto-remove", [](auto& s) { s.autoRemove = true; }},
      {"start time", [](auto& s) { s.startedDate = Timestamp(std::chrono::milliseconds(5)); }},
      {"last exit status", [](auto& s) { s.lastExitStatus = 3; }},
      {"finish time", [](auto& s) { s.finishedDate = Timestamp(std::chrono::milliseconds(7)); }},
      {"OOM kill", [](auto& s) { s.oomKilled = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new encoder and cache for each case, so that the first call stores the base record and the
    // second can send a record just because of the change.
    wire::ContainerListEncoder daemon;
    wire::ContainerListCache cache;
    auto base = record("a");
    // Set before the copy is made, so that the two size rows alter an existing number instead of
    // adding a field.
    base.configuration.image.descriptor["size"] = 405;
    auto changed = base;
    c.change(changed);
    // Guards the case itself: if the change did not reach the encoding, sending nothing would be
    // correct and the count below would be the wrong thing to expect.
    ASSERT_FALSE(sameEncoding(base, changed));
    listThrough(daemon, cache, {base});
    auto listed = listThrough(daemon, cache, {changed});
    EXPECT_EQ(listed.sent, 1u);
    EXPECT_EQ(encoded(listed.records), encoded({changed}));
  }
}
