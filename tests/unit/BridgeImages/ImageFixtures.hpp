/*
 * Turns a short list of FakePlatform values into a complete image for the fake host. For each
 * platform, fakeImage adds a descriptor to the index and stores a manifest and a configuration
 * under the platform's description, so the three can be looked up consistently. hexDigest supplies
 * readable digests whose shared prefixes the tests can control.
 */
#pragma once
// Fake images with platform manifests and configurations for the image service tests.

#include <hostservice/fake/FakeHost.hpp>

#include <string>
#include <vector>

namespace keelbridge::test {

// Pads on the left to 64 digits: fill 'c' with tail "01" gives 62 times "c" and then "01", so two
// digests can share a long prefix and still differ. The tail must not exceed 64 characters, or the
// unsigned subtraction wraps around.
inline std::string hexDigest(char fill, std::string_view tail = "") {
  std::string hex(64 - tail.size(), fill);
  return "sha256:" + hex + std::string(tail);
}

struct FakePlatform {
  std::string platform;  // "linux/amd64"
  std::string configDigest;
  // Null leaves the "config" section out of the configuration, just as an empty created leaves out
  // that key.
  nlohmann::json labels = nullptr;
  std::string created;
  std::int64_t manifestSize = 100;
  std::int64_t layerSize = 1000;
};

inline hostservice::fake::FakeImage fakeImage(const std::string& reference, const std::string& digest,
                                              const std::vector<FakePlatform>& platforms,
                                              bool withAttestation = false) {
  hostservice::fake::FakeImage image;
  image.record = hostservice::ImageRecord(
      reference, {{"mediaType", "application/vnd.oci.image.index.v1+json"}, {"digest", digest}, {"size", 500}});
  nlohmann::json manifests = nlohmann::json::array();
  for (const auto& p : platforms) {
    auto platform = hostservice::Platform::parse(p.platform);
    // All platform descriptors carry the same digest, so they can be told apart by platform but
    // not by digest.
    nlohmann::json descriptor = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                 {"digest", "sha256:" + std::string(64, 'f')},
                                 {"size", p.manifestSize},
                                 {"platform", platform}};
    manifests.push_back(descriptor);
    image.manifests[platform.description()] = {
        {"config", {{"digest", p.configDigest}, {"size", 10}}},
        {"layers", nlohmann::json::array({{{"digest", hexDigest('1')}, {"size", p.layerSize}}})}};
    nlohmann::json config = {{"architecture", platform.architecture}, {"os", platform.os}};
    if (!p.created.empty()) config["created"] = p.created;
    if (!p.labels.is_null()) config["config"] = {{"Labels", p.labels}};
    image.configs[platform.description()] = config;
  }
  // The attestation goes into the index alone. It gets no manifest or configuration entry, so code
  // walking the index meets a descriptor of platform unknown/unknown with nothing behind it.
  if (withAttestation) {
    manifests.push_back({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                         {"digest", hexDigest('e')},
                         {"size", 50},
                         {"annotations", {{"vnd.docker.reference.type", "attestation-manifest"}}},
                         {"platform", {{"os", "unknown"}, {"architecture", "unknown"}}}});
  }
  image.index = {{"schemaVersion", 2}, {"manifests", manifests}};
  return image;
}

}  // namespace keelbridge::test
