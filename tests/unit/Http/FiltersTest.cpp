/*
 * Checks how the filter parsers turn a request's JSON `filters` parameter into a map from filter
 * names to values, and when they refuse it. Wrappers give the parsers one common signature, so a
 * table row can pair any of them with a parameter and an expected result, which `check` then runs.
 * The tables also record where the parsers differ on purpose-built inputs: defaults, accepted
 * value shapes and treatment of unreadable input. Two further tests cover the times and durations
 * accepted by an `until` filter.
 */
#include <gtest/gtest.h>

#include "Http/HttpError.hpp"
#include "Utilities/Server/DockerFilters.hpp"

namespace {

using namespace keelbridge;
using std::nullopt;
using std::optional;
using std::string;

using Parser = std::function<DockerFilters(const optional<string>&)>;

const Parser containerList = [](const optional<string>& p) { return DockerContainerFilterUtility::parseContainerFilters(p); };
const Parser containerPrune = [](const optional<string>& p) {
  return DockerContainerFilterUtility::parseContainerPruneFilters(p);
};
const Parser buildPrune = [](const optional<string>& p) { return DockerBuildFilterUtility::parseBuildPruneFilters(p); };
// The second argument stays `false` in every network list case here.
const Parser networkList = [](const optional<string>& p) {
  return DockerNetworkFilterUtility::parseNetworkFilters(p, false);
};
const Parser networkPrune = [](const optional<string>& p) {
  return DockerNetworkFilterUtility::parseNetworkPruneFilters(p);
};
const Parser volumeList = [](const optional<string>& p) { return DockerVolumeFilterUtility::parseVolumeFilters(p); };
const Parser volumePrune = [](const optional<string>& p) { return DockerVolumeFilterUtility::parsePruneFilters(p); };
const Parser imageList = [](const optional<string>& p) { return DockerImageFilterUtility::parseImageListFilters(p); };
const Parser imagePrune = [](const optional<string>& p) { return DockerImageFilterUtility::parseImagePruneFilters(p); };

// One table row. `error` decides which outcome is checked: if it is empty, `expected` is compared;
// otherwise `expected` is ignored.
struct Case {
  const char* name;
  Parser parse;
  optional<string> param;
  DockerFilters expected;
  string error;  // non-empty: a 400 with this reason
};

// For an error row, a parser that returns normally is reported as a failure. Only `HttpError` is
// caught, so an exception of another type escapes and fails the whole test.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  if (!c.error.empty()) {
    try {
      c.parse(c.param);
      ADD_FAILURE() << "no error";
    } catch (const Http::HttpError& e) {
      EXPECT_EQ(e.status(), 400u);
      EXPECT_EQ(e.reason(), c.error);
    }
    return;
  }
  EXPECT_EQ(c.parse(c.param), c.expected);
}

// Absent and empty differ for the network prune alone: without the parameter it falls back to
// `dangling=true`, while an empty string means no filter. For the other parsers listed, both give
// an empty map.
TEST(Filters, AbsentAndEmptyParameters) {
  const Case cases[] = {
      {"container list absent", containerList, nullopt, {}, ""},
      {"image list absent", imageList, nullopt, {}, ""},
      {"image prune absent", imagePrune, nullopt, {}, ""},
      {"network prune absent defaults to dangling", networkPrune, nullopt, {{"dangling", {"true"}}}, ""},
      {"network list absent", networkList, nullopt, {}, ""},
      {"image list empty", imageList, "", {}, ""},
      {"container list empty", containerList, "", {}, ""},
      {"network prune empty: no default", networkPrune, "", {}, ""},
      {"image prune empty", imagePrune, "", {}, ""},
      {"volume prune empty", volumePrune, "", {}, ""},
  };
  for (const auto& c : cases) check(c);
}

// Values may come as a list, as a map whose `true` keys count, or as a single string, but not
// every parser takes the last form: the container list and image prune do, the volume and network
// lists ignore it. A map with only `false` keys leaves no entry in the container list but an empty
// one in the image list. One non-string element discards the whole array, so `["a",1]` does not
// keep "a".
TEST(Filters, ValueForms) {
  const Case cases[] = {
      {"list form", containerList, R"({"status":["running"]})", {{"status", {"running"}}}, ""},
      {"map form", containerList, R"({"status":{"running":true,"exited":false}})", {{"status", {"running"}}}, ""},
      {"single form", containerList, R"({"status":"running"})", {{"status", {"running"}}}, ""},
      {"map form all false stores nothing", containerList, R"({"label":{"a=b":false}})", {}, ""},
      {"image list map all false stores empty", imageList, R"({"label":{"a=b":false}})", {{"label", {}}}, ""},
      {"empty list kept", containerList, R"({"name":[]})", {{"name", {}}}, ""},
      {"number ignored", containerList, R"({"name":5,"id":["x"]})", {{"id", {"x"}}}, ""},
      {"array with non-string ignored", containerList, R"({"name":["a",1]})", {}, ""},
      {"volume list single form ignored", volumeList, R"({"label":"a"})", {}, ""},
      {"volume list list form kept", volumeList, R"({"label":["a"]})", {{"label", {"a"}}}, ""},
      {"network single form ignored", networkList, R"({"name":"n"})", {}, ""},
      {"build prune until list", buildPrune, R"({"until":["24h"]})", {{"until", {"24h"}}}, ""},
      {"build prune until map", buildPrune, R"({"until":{"24h":true}})", {{"until", {"24h"}}}, ""},
      {"volume prune all and label!", volumePrune, R"({"all":["true"],"label!":["k"]})",
       {{"all", {"true"}}, {"label!", {"k"}}}, ""},
      {"image prune known names", imagePrune, R"({"dangling":["true"],"label":{"a=b":true},"until":"1"})",
       {{"dangling", {"true"}}, {"label", {"a=b"}}, {"until", {"1"}}}, ""},
  };
  for (const auto& c : cases) check(c);
}

// Container parsers report unknown names as a JSON array, image parsers name the one they reject.
// Unreadable input also divides them: the container and network lists go on as if no filter were
// given, while the image list answers 400.
TEST(Filters, MalformedParameters) {
  const Case cases[] = {
      {"container list unknown name", containerList, R"({"bogus":["x"]})", {}, R"(Invalid filter key(s) found: ["bogus"])"},
      {"container prune unknown name", containerPrune, R"({"status":["x"]})", {},
       R"(Invalid filter key(s) found: ["status"])"},
      {"image list unknown name", imageList, R"({"bogus":["x"]})", {}, "invalid filter 'bogus'"},
      // A prune never drops a filter it does not know: that would remove more than asked.
      {"image prune unknown name", imagePrune, R"({"dangling":["true"],"bogus":["x"]})", {}, "invalid filter 'bogus'"},
      {"image prune label!", imagePrune, R"({"label!":["keep"]})", {}, "invalid filter 'label!'"},
      {"case-sensitive names", containerList, R"({"Status":["x"]})", {}, R"(Invalid filter key(s) found: ["Status"])"},
      {"container list array ignored", containerList, R"(["status"])", {}, ""},
      {"container list not json ignored", containerList, "{oops", {}, ""},
      {"network list not json ignored", networkList, "nope", {}, ""},
      {"image list array", imageList, R"(["x"])", {}, "invalid filter"},
      {"image list not json", imageList, "{", {}, "invalid filter"},
      {"image list map with number", imageList, R"({"dangling":{"true":1}})", {}, "invalid filter"},
      {"image list number value", imageList, R"({"dangling":true})", {}, "invalid filter"},
  };
  for (const auto& c : cases) check(c);
}

// A prune must never widen to "everything" because its filters could not be read.
TEST(Filters, PruneRejectsFiltersThatAreNotAJsonObject) {
  const string reason = "Invalid filters: the filters parameter must be a JSON object";
  for (const auto& [name, parser] : std::vector<std::pair<const char*, Parser>>{{"container", containerPrune},
                                                                                 {"build", buildPrune},
                                                                                 {"network", networkPrune},
                                                                                 {"volume", volumePrune},
                                                                                 {"image", imagePrune}}) {
    // The four inputs are broken JSON and three valid JSON values that are not objects. Every
    // prune parser must refuse each with the same reason, which makes 20 combinations.
    for (const char* param : {"{oops", R"(["dangling"])", "5", "null"}) check(Case{name, parser, string(param), {}, reason});
  }
}

TEST(UntilFilter, DurationsTimestampsAndDates) {
  using namespace std::chrono;
  // A fixed current time makes the expected results exact, with no dependence on when the test
  // runs.
  auto now = system_clock::time_point(seconds(2'000'000'000));
  // Expected result of a duration: that many seconds before `now`. "1h30m" is 3600 + 1800 = 5400
  // s, the same as "90m" and "1.5h".
  auto ago = [&](long s) { return optional<system_clock::time_point>(now - seconds(s)); };
  struct UntilCase {
    const char* text;
    optional<system_clock::time_point> expected;
  } cases[] = {
      {"90m", ago(5400)},
      {"1h30m", ago(5400)},
      {"1.5h", ago(5400)},
      {"2d", ago(172800)},
      {"1700000000", system_clock::time_point(seconds(1'700'000'000))},
      {"1700000000.5", system_clock::time_point(milliseconds(1'700'000'000'500))},
      {"2024-01-02T03:04:05Z", system_clock::time_point(seconds(1'704'164'645))},
      {"2024-01-02T05:04:05+02:00", system_clock::time_point(seconds(1'704'164'645))},
      {"0s", nullopt},
      {"-1h", nullopt},
      {"h", nullopt},
      {"yesterday", nullopt},
      {"", nullopt},
      // Beyond what the clock counts (about 292 years either way): held at the limit.
      {"146880000000000000000000", system_clock::time_point(seconds(9'200'000'000))},
      {"99999999999d", now - seconds(9'200'000'000)},
      {"6256-01-02T03:04:05Z", system_clock::time_point(seconds(9'200'000'000))},
  };
  // A number without a unit is a Unix time, not a duration, and a zone offset is applied:
  // 05:04:05+02:00 is the same instant as 03:04:05Z. Zero, negative and unreadable durations give
  // no value. Huge input is held at 9,200,000,000 s, just below the roughly 9,223,372,036 s that
  // fit in 64-bit nanoseconds. For a duration, that limit applies to the span, which is then
  // subtracted from `now`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DockerBuildFilterUtility::parseUntilFilter(c.text, now), c.expected);
  }
}

// "5ms" does not mean milliseconds: the `m` takes the 5 as minutes, giving 300 s, and the `s`
// without a number adds nothing. An unknown unit makes the whole text invalid, so the "3h" in
// "5x3h" is not used either. The last line adds up to 93,784 s.
TEST(UntilFilter, DurationUnitsAreEachUsedOnceInOrder) {
  EXPECT_EQ(DockerBuildFilterUtility::parseDuration("5ms"), 300.0);
  EXPECT_EQ(DockerBuildFilterUtility::parseDuration("5x3h"), nullopt);
  EXPECT_EQ(DockerBuildFilterUtility::parseDuration("1d2h3m4s"), 86400.0 + 7200 + 180 + 4);
}

}  // namespace
