/*
 * Checks how events are built, encoded and decoded. simpleEvent merges a container's name, image,
 * labels and extra attributes into the actor's attributes, make takes the attributes as given, and
 * json() writes text that Models::decode turns back into an equal event. The last test covers the
 * volume events derived from a container snapshot's mounts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Events/DockerEvent.hpp"
#include "Models/Codec.hpp"

using keelbridge::DockerEvent;

// Later sources override earlier ones: labels, then the image and name arguments, then the extra
// attributes. An empty name falls back to the ID, as in the first row, and `from` follows the
// final image attribute.
TEST(DockerEvent, SimpleEventAttributesAndFrom) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> extra;
    std::string expectedName;
    std::string expectedImage;
  };
  const Case cases[] = {
      {"", {}, {}, "abc", "alpine"},
      {"web", {{"image", "label-image"}, {"name", "label-name"}, {"x", "1"}}, {}, "web", "alpine"},
      {"web", {{"image", "label-image"}}, {{"image", "extra-image"}, {"name", "extra-name"}}, "extra-name",
       "extra-image"},
  };
  for (const auto& c : cases) {
    auto event = DockerEvent::simpleEvent("abc", "container", "start", "alpine", c.name, c.labels, c.extra);
    EXPECT_EQ(event.Actor.Attributes.at("name"), c.expectedName);
    EXPECT_EQ(event.Actor.Attributes.at("image"), c.expectedImage);
    EXPECT_EQ(event.from, c.expectedImage);
    EXPECT_EQ(event.status, "start");
    EXPECT_EQ(event.Action, "start");
    EXPECT_EQ(event.id, "abc");
    EXPECT_EQ(event.Actor.ID, "abc");
    EXPECT_EQ(event.scope, "local");
    // `time` is timeNano cut to whole seconds: 1,500,000,000 ns gives 1.
    EXPECT_EQ(static_cast<std::uint64_t>(event.time), event.timeNano / 1'000'000'000ull);
  }
}

TEST(DockerEvent, JsonIsCompactWithEscapedSlashAndRoundTrips) {
  auto event = DockerEvent::make("docker.io/library/alpine:3", "image", "pull", {{"name", "a/b"}});
  std::string text = event.json();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // No value here has a colon followed by a space, so a match could only come from formatting
  // between key and value.
  EXPECT_EQ(text.find(": "), std::string::npos);
  // The raw string matches a literal backslash before each slash. JSON reads that as a plain
  // slash, so the round trip below still gives an equal event.
  EXPECT_NE(text.find(R"("docker.io\/library\/alpine:3")"), std::string::npos);
  EXPECT_NE(text.find(R"("from":"")"), std::string::npos);  // key written even when empty
  auto back = Models::decode<DockerEvent>(text);
  EXPECT_EQ(back, event);
}

TEST(DockerEvent, DecodingRequiresEveryKey) {
  auto json = Models::toJson(DockerEvent::make("x", "network", "create", {}));
  // Encoding writes this key even when it is empty, so its absence means a malformed event and not
  // a default.
  json.erase("from");
  EXPECT_ANY_THROW(Models::fromJson<DockerEvent>(json));
}

TEST(DockerEvent, InvalidUtf8FailsToEncode) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. Encoding has to throw, while describe() must
  // still produce text for the same event.
  auto event = DockerEvent::make("x", "container", "start", {{"name", std::string("\xff\xfe")}});
  EXPECT_ANY_THROW(event.json());
  EXPECT_FALSE(event.describe().empty());
}

#include "Events/VolumeMountEvents.hpp"

// Four mounts give two events, in mount order, because only those of type "volume" count. The "ro"
// option turns "read/write" to "false"; without it the value is "true".
TEST(VolumeMountEvents, NamedVolumesOnly) {
  auto fs = [](std::string type, std::string name, std::string destination, std::vector<std::string> options) {
    hostservice::Filesystem f;
    f.type = std::move(type);
    f.name = std::move(name);
    f.destination = std::move(destination);
    f.options = std::move(options);
    return f;
  };
  hostservice::ContainerSnapshot snapshot;
  snapshot.configuration.mounts = {fs("virtiofs", "", "/host", {}), fs("volume", "data", "/data", {"ro"}),
                                   fs("tmpfs", "", "/tmp", {}), fs("volume", "cache", "/cache", {})};
  auto mounts = keelbridge::VolumeMountEvents::mountEvents(snapshot, "c1", true);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].Actor.ID, "data");
  EXPECT_EQ(mounts[0].Action, "mount");
  EXPECT_EQ(mounts[0].Type, "volume");
  EXPECT_EQ(mounts[0].from, "");
  EXPECT_EQ(mounts[0].Actor.Attributes,
            (std::map<std::string, std::string>{{"driver", "local"}, {"container", "c1"}, {"destination", "/data"},
                                                {"read/write", "false"}, {"propagation", ""}}));
  EXPECT_EQ(mounts[1].Actor.Attributes.at("read/write"), "true");
  auto unmounts = keelbridge::VolumeMountEvents::mountEvents(snapshot, "c1", false);
  ASSERT_EQ(unmounts.size(), 2u);
  // An unmount carries only the driver and the container, not the destination or the access mode.
  EXPECT_EQ(unmounts[1].Actor.Attributes, (std::map<std::string, std::string>{{"driver", "local"}, {"container", "c1"}}));
  EXPECT_TRUE(keelbridge::VolumeMountEvents::mountEvents(hostservice::ContainerSnapshot{}, "c", true).empty());
}
