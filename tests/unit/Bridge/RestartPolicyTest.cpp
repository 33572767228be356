/*
 * Exercises restart policy handling: validation, decoding from a container label, and overrides
 * kept in a JSON file, plus a second file that holds stop marks and restart counts. The store
 * tests share one pattern: configure a store on a temporary directory, change it, then parse the
 * file or configure a new store on the same directory to play a server restart. The effective
 * policy is looked up through a process-wide override store, so the test that writes to it has to
 * take its entry out again.
 */
#include "Utilities/Lifecycle/RestartPolicyManager.hpp"

#include "Models/Codec.hpp"

#include "BridgeTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace bridge_test;
using keelbridge::RestartPolicy;
using keelbridge::RestartPolicyManager;
using keelbridge::RestartPolicyOverrideStore;
namespace fs = std::filesystem;

TEST(RestartPolicyManager, ValidatePolicyTable) {
  // Shared start of the message for a count on a policy other than on-failure; a negative count
  // there extends this text instead of replacing it.
  const std::string onlyOnFailure =
      "invalid restart policy: maximum retry count can only be used with 'on-failure'";
  struct Case {
    std::string name;
    std::optional<std::int64_t> count;
    std::optional<std::string> error;
  };
  // An absent error means the policy is accepted. A count of 0 passes with 'always', so zero is
  // treated like no count, and the empty name passes even with a count of 3.
  const Case cases[] = {
      {"always", 2, onlyOnFailure},
      {"always", -1, onlyOnFailure + " and cannot be negative"},
      {"always", 0, std::nullopt},
      {"unless-stopped", std::nullopt, std::nullopt},
      {"no", 1, onlyOnFailure},
      {"on-failure", -1, "invalid restart policy: maximum retry count cannot be negative"},
      {"on-failure", 5, std::nullopt},
      {"on-failure", std::nullopt, std::nullopt},
      {"", 3, std::nullopt},
      {"sometimes", std::nullopt,
       "invalid restart policy: unknown policy 'sometimes'; use one of 'no', 'always', 'on-failure', or "
       "'unless-stopped'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RestartPolicyManager::validatePolicy({c.name, c.count}), c.error) << c.name;
}

TEST(RestartPolicyManager, CreateValidationRefusesAutoRemoveWithARealPolicy) {
  EXPECT_EQ(RestartPolicyManager::validate(RestartPolicy{"always", std::nullopt}, true),
            "can't create 'AutoRemove' container with restart policy");
  // For the auto-remove check both "no" and the empty name count as having no policy, so neither
  // conflicts.
  EXPECT_EQ(RestartPolicyManager::validate(RestartPolicy{"no", std::nullopt}, true), std::nullopt);
  EXPECT_EQ(RestartPolicyManager::validate(RestartPolicy{"", std::nullopt}, true), std::nullopt);
  // A true result here is an error being present: "no" gets past the auto-remove check, and then
  // its count of 2 is refused.
  EXPECT_TRUE(RestartPolicyManager::validate(RestartPolicy{"no", 2}, true));  // then the policy's own rules
  EXPECT_EQ(RestartPolicyManager::validate(std::nullopt, true), std::nullopt);

  // Through the create request's HostConfig.
  Models::HostConfig hostConfig{};
  hostConfig.AutoRemove = true;
  EXPECT_EQ(RestartPolicyManager::validate(hostConfig), std::nullopt);  // no policy: passes
  hostConfig.RestartPolicy = RestartPolicy{"unless-stopped", std::nullopt};
  EXPECT_EQ(RestartPolicyManager::validate(hostConfig), "can't create 'AutoRemove' container with restart policy");
  // An absent AutoRemove acts like false, so the same policy that was refused above is now
  // accepted.
  hostConfig.AutoRemove.reset();
  EXPECT_EQ(RestartPolicyManager::validate(hostConfig), std::nullopt);
  EXPECT_EQ(RestartPolicyManager::validate(std::optional<Models::HostConfig>()), std::nullopt);
}

TEST(RestartPolicyManager, LabelPolicyDecodesOrIsAbsent) {
  using Labels = std::map<std::string, std::string>;
  const std::string key = RestartPolicyManager::labelKey;
  EXPECT_EQ(RestartPolicyManager::decode(Labels{{key, R"({"Name":"on-failure","MaximumRetryCount":3})"}}),
            (RestartPolicy{"on-failure", 3}));
  // An explicit null count decodes the same as a missing one.
  EXPECT_EQ(RestartPolicyManager::decode(Labels{{key, R"({"Name":"always","MaximumRetryCount":null})"}}),
            (RestartPolicy{"always", std::nullopt}));
  // In turn: empty text, cut-off JSON, a missing name, a name that is not a string, and a
  // fractional count. One bad field drops the whole policy; no half-read policy comes back.
  for (const char* damaged : {"", "{", R"({"MaximumRetryCount":3})", R"({"Name":1})", R"({"Name":"x","MaximumRetryCount":1.5})"})
    EXPECT_FALSE(RestartPolicyManager::decode(Labels{{key, damaged}})) << damaged;
  EXPECT_FALSE(RestartPolicyManager::decode(Labels{}));
  // An absent count is left out, not written as null. The file comparisons further down depend on
  // this form.
  EXPECT_EQ(Models::encode(RestartPolicy{"always", std::nullopt}), R"({"Name":"always"})");
}

TEST(RestartPolicyOverrideStore, OverridesPersistAcrossRestartsAndWinOverTheLabel) {
  TempDir dir;
  const auto file = dir.path() / RestartPolicyOverrideStore::fileName;
  RestartPolicyOverrideStore store;
  store.configure(dir.path());
  store.remove("nothing");
  EXPECT_FALSE(fs::exists(file));  // removing an absent override writes nothing
  // The change is on disk when set returns, so the file can be read back at once.
  store.set("abc", {"on-failure", 3});
  std::ifstream in(file);
  EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json::parse(R"({"abc":{"Name":"on-failure","MaximumRetryCount":3}})"));

  // A new store has no memory of the set above, so the policy it returns can have come from the
  // file alone.
  RestartPolicyOverrideStore restarted;
  restarted.configure(dir.path());
  EXPECT_EQ(restarted.get("abc"), (RestartPolicy{"on-failure", 3}));
  // Removal has to reach the file as well; the third store would otherwise load the override
  // again.
  restarted.remove("abc");
  RestartPolicyOverrideStore again;
  again.configure(dir.path());
  EXPECT_FALSE(again.get("abc"));
}

TEST(RestartPolicyOverrideStore, EffectivePolicyPrefersTheSharedOverride) {
  std::map<std::string, std::string> labels{{RestartPolicyManager::labelKey, R"({"Name":"always"})"}};
  // This store outlives the test, so the override set below is also removed below, or it would
  // leak into other tests using the same id.
  auto& shared = RestartPolicyOverrideStore::shared();
  EXPECT_EQ(RestartPolicyManager::effectivePolicy("id-1", labels), (RestartPolicy{"always", std::nullopt}));
  shared.set("id-1", {"no", std::nullopt});
  EXPECT_EQ(RestartPolicyManager::effectivePolicy("id-1", labels), (RestartPolicy{"no", std::nullopt}));
  shared.remove("id-1");
  EXPECT_EQ(RestartPolicyManager::effectivePolicy("id-1", labels), (RestartPolicy{"always", std::nullopt}));
}

TEST(RestartPolicyOverrideStore, DamagedFileIsIgnoredAndRewrittenByTheNextChange) {
  TempDir dir;
  const auto file = dir.path() / RestartPolicyOverrideStore::fileName;
  // The text is valid JSON, but the entry has no name and so does not decode as a policy. The
  // temporary stream closes at the end of the statement, which puts the text on disk before
  // configure reads it.
  std::ofstream(file) << R"({"abc": {"MaximumRetryCount": 1}})";
  RestartPolicyOverrideStore store;
  store.configure(dir.path());
  EXPECT_FALSE(store.get("abc"));
  // The write replaces the file with what the store holds in memory, so the undecodable "abc"
  // entry disappears.
  store.set("def", {"always", std::nullopt});
  std::ifstream in(file);
  EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json::parse(R"({"def":{"Name":"always"}})"));
}

using keelbridge::ManualStopStore;

namespace {
// Reads the file afresh on each call. The parser throws on a missing or malformed file, which
// fails the calling test.
nlohmann::json fileEntries(const fs::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in);
}
}  // namespace

// Stop marks and restart counts share one file that a reader of bare IDs (an earlier server)
// still loads; such a reader's file loads here too.
TEST(ManualStopStore, MarksAndRestartCountsSurviveARestartInAFileOfTexts) {
  TempDir dir;
  const auto file = dir.path() / ManualStopStore::fileName;
  std::ofstream(file) << R"(["web","db"])";  // as an earlier server wrote it
  ManualStopStore store;
  store.configure(dir.path());
  EXPECT_TRUE(store.contains("web"));
  EXPECT_EQ(store.restartCount("web"), 0);
  // A count is recorded for an id that carries no stop mark; the two records are independent.
  store.setRestartCount("job", 2);
  store.setRestartCount("job", 2);  // unchanged: nothing to write
  store.clear("db");
  // A count is stored as one text, the id followed by " restarts=" and the number. JSON arrays
  // compare in order, so this also fixes that plain ids come before counts.
  EXPECT_EQ(fileEntries(file), nlohmann::json::parse(R"(["web","job restarts=2"])"));
  // The conversion throws if an entry is anything but a string, so it stands in for a reader that
  // expects a plain list of ids.
  EXPECT_NO_THROW((void)fileEntries(file).get<std::set<std::string>>());

  ManualStopStore restarted;
  restarted.configure(dir.path());
  EXPECT_TRUE(restarted.contains("web"));
  EXPECT_FALSE(restarted.contains("job"));
  EXPECT_EQ(restarted.restartCount("job"), 2);
  restarted.mark("job");
  restarted.clear("job");  // a client's start forgets both
  // A count of 0 is the same as no record: no "web restarts=0" is written, and the stop mark of
  // "web" is untouched.
  restarted.setRestartCount("web", 0);
  EXPECT_EQ(fileEntries(file), nlohmann::json::parse(R"(["web"])"));
}

TEST(ManualStopStore, EntriesDecodeAsIdsUnlessTheyAreWholeCounts) {
  struct Case {
    const char* entry;
    std::set<std::string> ids;
    std::map<std::string, std::int64_t> counts;
  } cases[] = {
      {"web", {"web"}, {}},
      {"web restarts=3", {}, {{"web", 3}}},
      {"web restarts=0", {}, {}},
      {"web restarts=-1", {}, {}},
      {"web restarts=3x", {}, {}},
      {" restarts=3", {" restarts=3"}, {}},
  };
  for (const auto& c : cases) {
    std::set<std::string> ids;
    std::map<std::string, std::int64_t> counts;
    ManualStopStore::decode({c.entry}, ids, counts);
    EXPECT_EQ(ids, c.ids) << c.entry;
    EXPECT_EQ(counts, c.counts) << c.entry;
  }
}

// Only what the file held is forgotten for containers gone: a record written by this run since
// the load stays, even for a container that the listing did not know yet.
TEST(ManualStopStore, RetainForgetsOnlyLoadedRecordsOfContainersGone) {
  TempDir dir;
  const auto file = dir.path() / ManualStopStore::fileName;
  // "gone" is present both as a mark and as a count, so that retain is shown to forget both kinds.
  std::ofstream(file) << R"(["kept","gone","reused","gone restarts=4"])";
  ManualStopStore store;
  store.configure(dir.path());
  // These two writes come after the load, which makes "fresh" and "reused" records of this run.
  store.mark("fresh");
  store.setRestartCount("reused", 1);
  store.retain({"kept"});
  EXPECT_TRUE(store.contains("kept"));
  EXPECT_FALSE(store.contains("gone"));
  EXPECT_EQ(store.restartCount("gone"), 0);
  EXPECT_TRUE(store.contains("fresh"));
  // The mark of "reused" came from the file, yet it survives because the count written for the
  // same id in this run protects the id as a whole.
  EXPECT_TRUE(store.contains("reused"));
  EXPECT_EQ(store.restartCount("reused"), 1);
  EXPECT_EQ(fileEntries(file), nlohmann::json::parse(R"(["fresh","kept","reused","reused restarts=1"])"));
}
