#pragma once
// The entries of an image index as the image endpoints read them: attestation entries, entry
// platforms, sizes of descriptors and manifests, the Docker descriptor and platform records,
// and the platform preference score.
//
// Concurrency: pure functions.

#include <cstdint>
#include <optional>

#include <hostservice/Platform.hpp>
#include <nlohmann/json.hpp>

#include "Models/ImageRecords.hpp"

namespace keelbridge::ImageIndexEntries {

// The annotation "vnd.docker.reference.type" is "attestation-manifest".
bool isAttestation(const nlohmann::json& entry);
// The entry's platform; none when it has none or it does not decode.
std::optional<hostservice::Platform> entryPlatform(const nlohmann::json& entry);
// The index's "manifests" (an empty array when it has none).
const nlohmann::json& manifestsOf(const nlohmann::json& index);

// A member that is a string; none when absent, of another type, or `object` is no object.
std::optional<std::string> text(const nlohmann::json& object, const char* key);

// A descriptor's "size" (0 when absent or not an integer; capped to the signed range).
std::int64_t descriptorSize(const nlohmann::json& descriptor);
// The manifest's config size plus its layers' sizes.
std::int64_t contentSize(const nlohmann::json& manifest);
// The digest of the manifest's config descriptor; empty when it has none.
std::string configDigest(const nlohmann::json& manifest);

// Architecture normalised; os, OS version, features and variant as stored (absent ones null).
Models::OCIPlatform ociPlatform(const hostservice::Platform& platform);
// mediaType, digest, size, urls, annotations and platform of a stored descriptor; data and
// artifactType absent.
Models::OCIDescriptor ociDescriptor(const nlohmann::json& descriptor);

// 4 for an equal platform, plus 2 for the same normalised architecture, plus 1 for the same
// os; 0 without a platform.
int platformScore(const std::optional<hostservice::Platform>& candidate, const hostservice::Platform& reference);

}  // namespace keelbridge::ImageIndexEntries
