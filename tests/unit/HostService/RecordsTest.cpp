/*
 * Checks that records and errors exchanged with the daemon keep their meaning through JSON and
 * back. Configurations and snapshots go through nlohmann's conversions. Errors go through
 * wire::encodeError and then one of two decoders: decodeError gives a HostError value, while
 * decodeErrorPointer gives an exception pointer that can rethrow a more specific type. The tests
 * share no state and need no socket or daemon.
 */
#include "Transport.hpp"

#include <hostservice/Container.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/Volume.hpp>

#include <gtest/gtest.h>

using namespace hostservice;
using json = nlohmann::json;

TEST(Records, ContainerConfigurationRoundTrip) {
  ContainerConfiguration c;
  c.id = "web";
  c.image = {"docker.io/library/busybox:latest", json{{"digest", "sha256:abc"}}};
  c.initProcess.executable = "sh";
  c.initProcess.arguments = {"-c", "true"};
  c.initProcess.user.name = "nobody";
  c.initProcess.rlimits = {{"RLIMIT_NOFILE", 10, 20}};
  c.stopSignal = "SIGINT";
  c.capAdd = {"CAP_NET_ADMIN"};
  c.sysctls = {{"net.ipv4.ip_forward", "1"}};
  c.networks = {{"default", {"web", std::nullopt, std::nullopt, {}}}};
  c.publishedPorts = {{"127.0.0.1", 8080, 80, "tcp", 1}};
  c.dns = DNSConfiguration{{"192.168.64.1"}, "test", {"test"}, {"ndots:1"}};
  c.labels = {{"keelbridge.role", "dns"}};
  c.mounts = {Filesystem{.type = "volume", .source = "/v.img", .destination = "/data", .name = "v", .format = "ext4"}};
  c.resources = {2, 512ull << 20};

  json j = c;
  // Two keys are checked by name, because a round trip alone would also pass if both directions
  // used the same wrong key.
  EXPECT_EQ(j["initProcess"]["user"]["raw"]["userString"], "nobody");
  EXPECT_EQ(j["mounts"][0]["name"], "v");
  auto back = j.get<ContainerConfiguration>();
  // Comparing the re-encoded copy with j covers every field the encoder writes in one check.
  EXPECT_EQ(json(back), j);

  // Absent optionals stay absent; unknown keys are ignored.
  json minimal{{"id", "x1"}, {"initProcess", {{"executable", "/bin/true"}}}, {"extra", 1}};
  auto m = minimal.get<ContainerConfiguration>();
  EXPECT_FALSE(m.stopSignal);
  EXPECT_FALSE(m.dns);
  // initProcess is present here but lacks this key, so the default must also apply inside a nested
  // record.
  EXPECT_EQ(m.initProcess.workingDirectory, "/");
}

TEST(Records, SnapshotStatusAndDates) {
  ContainerSnapshot s;
  s.configuration.id = "c1";
  s.configuration.initProcess.executable = "sh";
  s.status = RuntimeStatus::stopping;
  // 1234567 ms is 1234.567 s, so the comparison below fails if the encoding rounds to whole
  // seconds.
  s.startedDate = Timestamp(std::chrono::milliseconds(1234567));
  auto back = json(s).get<ContainerSnapshot>();
  EXPECT_EQ(back.status, RuntimeStatus::stopping);
  EXPECT_EQ(back.startedDate, s.startedDate);
  EXPECT_FALSE(back.createdDate);
  EXPECT_FALSE(back.lastExitStatus);  // a record of an older service has none
  EXPECT_FALSE(back.finishedDate);
  EXPECT_FALSE(back.oomKilled);
  EXPECT_EQ(statusName(RuntimeStatus::running), "running");
  // The snapshot makes a second trip with the optional fields set. The status is negative to show
  // that the sign survives.
  s.lastExitStatus = -1;
  s.finishedDate = Timestamp(std::chrono::milliseconds(2345678));
  s.oomKilled = true;
  back = json(s).get<ContainerSnapshot>();
  EXPECT_EQ(back.lastExitStatus, -1);
  EXPECT_EQ(back.finishedDate, s.finishedDate);
  EXPECT_TRUE(back.oomKilled);
}

TEST(Records, ErrorsKeepCodeMessageAndCause) {
  auto cause = std::make_shared<const HostError>(ErrorCode::notFound, "Content with digest sha256:1 not found");
  HostError e(ErrorCode::internalError, "push failed", cause);
  auto back = wire::decodeError(wire::encodeError(e));
  EXPECT_EQ(back.code(), ErrorCode::internalError);
  EXPECT_STREQ(back.what(), e.what());
  ASSERT_TRUE(back.cause());
  // The outer code is internalError, so notFound can only be found by following the cause.
  EXPECT_TRUE(back.hasCodeInChain(ErrorCode::notFound));
  // A reply the daemon did not write sensibly still becomes an error, not a crash.
  EXPECT_EQ(wire::decodeError(json("garbage")).code(), ErrorCode::unknown);
  EXPECT_EQ(wire::decodeError(json{{"code", "nope"}, {"message", 3}}).code(), ErrorCode::unknown);
}

TEST(Records, VolumeErrorsKeepTheirKindAcrossTheWire) {
  try {
    // Rethrowing is how the dynamic type behind the pointer is seen; the handlers then tell a
    // VolumeError from anything else.
    std::rethrow_exception(wire::decodeErrorPointer(wire::encodeError(VolumeError::inUse("v1"))));
  } catch (const VolumeError& e) {
    EXPECT_EQ(e.kind(), VolumeErrorKind::volumeInUse);
    EXPECT_EQ(e.code(), ErrorCode::invalidState);
    EXPECT_EQ(e.message(), "volume 'v1' is currently in use and cannot be accessed by another container, or deleted");
  } catch (...) {
    ADD_FAILURE() << "not a volume error";
  }
  // Other errors, and unknown kinds, stay plain host errors.
  for (const auto& j : {wire::encodeError(HostError(ErrorCode::notFound, "x")),
                        json{{"code", "notFound"}, {"message", "x"}, {"volumeError", "nope"}}}) {
    try {
      // VolumeError is caught before HostError because handlers are tried in order, and the more
      // general one would take both.
      std::rethrow_exception(wire::decodeErrorPointer(j));
    } catch (const VolumeError&) {
      ADD_FAILURE();
    } catch (const HostError& e) {
      EXPECT_EQ(e.code(), ErrorCode::notFound);
    }
  }
}
