/*
 * Checks how label keys are rewritten into a narrower form for storage and turned back for
 * clients. sanitize gives the labels to store, and buildMapping gives a JSON object from stored
 * key to client key for those that changed. restore reads that object from one more label,
 * originalKeysLabel, and undoes the change. The mapping has to be built from the client's labels,
 * since the stored ones no longer hold the original keys.
 */
#include "Utilities/Bridge/LabelNormalization.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using keelbridge::LabelNormalization;
using Labels = LabelNormalization::Labels;

TEST(LabelNormalization, SanitizeKeyTable) {
  // Com_Example__Role is lower-cased and each run of underscores becomes one hyphen, giving
  // com-example-role. In a mixed run the first separator stays, so a-.b gives a-b, and separators
  // at either end go. A space or colon vanishes without leaving a separator. Two literals are
  // split after a hex escape because the e or b that follows is a hex digit and would be read as
  // part of it.
  const std::pair<const char*, const char*> cases[] = {
      {"com.example.role", "com.example.role"},
      {"app/tier-1", "app/tier-1"},
      {"Com_Example__Role", "com-example-role"},
      {"__leading", "leading"},
      {"trailing...", "trailing"},
      {"a/./b", "a/b"},
      {"a-.b", "a-b"},
      {"a__b", "a-b"},
      {"My App:Version", "myappversion"},
      {"!!!", ""},
      {"caf\xC3\xA9", "caf"},            // é dropped
      {"cafe\xCC\x81x", "cafx"},         // e + combining accent is one character, dropped
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to k
      {"\xC4\xB0stanbul", "stanbul"},    // İ lower-cases to i + dot above
      {"\xFF" "bad", "bad"},
  };
  for (auto [key, normalized] : cases) EXPECT_EQ(LabelNormalization::sanitizeKey(key), normalized) << key;
}

TEST(LabelNormalization, WritersNormaliseAndReadersRestore) {
  Labels client{{"Com_Example__Role", "db"}, {"com.example.plain", "x"}, {"!!!", "gone"}};
  auto stored = LabelNormalization::sanitize(client);
  EXPECT_EQ(stored, (Labels{{"com-example-role", "db"}, {"com.example.plain", "x"}}));
  auto mapping = LabelNormalization::buildMapping(client);
  ASSERT_TRUE(mapping);
  // The unchanged key needs no entry, and !!! has none because nothing was stored for it; that
  // label can't be restored.
  EXPECT_EQ(nlohmann::json::parse(*mapping), nlohmann::json({{"com-example-role", "Com_Example__Role"}}));
  stored[LabelNormalization::originalKeysLabel] = *mapping;
  EXPECT_EQ(LabelNormalization::restore(stored), (Labels{{"Com_Example__Role", "db"}, {"com.example.plain", "x"}}));
}

TEST(LabelNormalization, NothingChangedMeansNoMapping) {
  EXPECT_FALSE(LabelNormalization::buildMapping({{"com.example.role", "a"}}));
  EXPECT_FALSE(LabelNormalization::buildMapping({{"!!!", "a"}}));
  EXPECT_TRUE(LabelNormalization::sanitize({{"!!!", "a"}}).empty());
}

TEST(LabelNormalization, CollidingKeysKeepOneValueAndTheMappingNamesItsKey) {
  Labels client{{"APP", "upper"}, {"App", "mixed"}};
  auto stored = LabelNormalization::sanitize(client);
  ASSERT_EQ(stored.size(), 1u);
  auto mapping = nlohmann::json::parse(*LabelNormalization::buildMapping(client));
  // The map visits "APP" before "App": the later one wins in both.
  EXPECT_EQ(stored.at("app"), "mixed");
  // Value and name must come from the same key, or restore would hand back APP with the value of
  // App.
  EXPECT_EQ(mapping.at("app"), "App");
}

TEST(LabelNormalization, RestoreLeavesForeignAndDamagedLabelsAsStored) {
  Labels foreign{{"a", "1"}};
  EXPECT_EQ(LabelNormalization::restore(foreign), foreign);
  // Three kinds of damage: no JSON, JSON that is not an object, and a value that is not a string.
  // The mapping label is still taken out of the result.
  for (const char* damaged : {"not json", "[1,2]", R"({"a": 5})"}) {
    Labels stored{{"a", "1"}, {LabelNormalization::originalKeysLabel, damaged}};
    EXPECT_EQ(LabelNormalization::restore(stored), foreign) << damaged;
  }
}

TEST(LabelNormalization, FiltersAcceptEitherForm) {
  Labels stored{{"com-example-role", "x"}, {"Exact Key", "y"}};
  EXPECT_EQ(LabelNormalization::filterValue(stored, "Com_Example__Role"), "x");
  EXPECT_EQ(LabelNormalization::filterValue(stored, "com-example-role"), "x");
  // The normalised form would be exactkey, so this match needs the key as it was given.
  EXPECT_EQ(LabelNormalization::filterValue(stored, "Exact Key"), "y");
  EXPECT_FALSE(LabelNormalization::filterValue(stored, "other"));
  EXPECT_TRUE(LabelNormalization::filterContainsKey("COM.EXAMPLE-ROLE", Labels{{"com.example-role", ""}}));
  EXPECT_FALSE(LabelNormalization::filterContainsKey("other", stored));
}

TEST(LabelNormalization, CharactersGroupMarksAndJoinedSequences) {
  EXPECT_EQ(LabelNormalization::characters("ab").size(), 2u);
  EXPECT_EQ(LabelNormalization::characters("e\xCC\x81").size(), 1u);
  EXPECT_EQ(LabelNormalization::characters("\r\n").size(), 1u);
  // flag: two regional indicators; family emoji joined with ZWJ
  EXPECT_EQ(LabelNormalization::characters("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA").size(), 1u);
  // Three code points in 11 bytes count as one character.
  EXPECT_EQ(LabelNormalization::characters("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9").size(), 1u);
}
