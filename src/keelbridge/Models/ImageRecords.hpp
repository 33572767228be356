/*
 * Defines what the image endpoints send, from small shared records up to the three top-level ones:
 * the inspect answer, the list entry and the history entry. The inspect answer and the list entry
 * share OCIDescriptor and ImageManifestSummary, so a change to either shows in both. Each record's
 * table decides how a key behaves: a nullable member is written as null when empty, so clients see
 * a stable set of keys, while a required one always has a value. Several integers have no
 * initializer, so make records with {} before filling them.
 */
#pragma once
// Records of the image endpoints: list entry, inspect answer, descriptors, manifest summaries
// and history entries. Unlike the container records, their absent optionals are written as
// null (`nullable`), except in the history entry, which has none.

#include "Models/Codec.hpp"

namespace Models {

// No member is required, so an empty OCIDescriptor{} is valid and is written with its eight keys
// all null. The presence of a key therefore says nothing about whether there is a value.
struct OCIDescriptor {
  // Nested here but also named Models::OCIPlatform by the alias after this struct, which
  // ImageManifestData below relies on; the alias has to stay between the two.
  struct OCIPlatform {
    std::optional<std::string> architecture;
    std::optional<std::string> os;
    std::optional<std::string> osVersion;
    std::optional<std::vector<std::string>> osFeatures;
    std::optional<std::string> variant;

    bool operator==(const OCIPlatform&) const = default;
    static constexpr auto fields = std::tuple{
        nullable("architecture", &OCIPlatform::architecture),
        nullable("os", &OCIPlatform::os),
        nullable("osVersion", &OCIPlatform::osVersion),
        nullable("osFeatures", &OCIPlatform::osFeatures),
        nullable("variant", &OCIPlatform::variant),
    };
  };

  std::optional<std::string> mediaType;
  std::optional<std::string> digest;
  std::optional<std::int64_t> size;
  std::optional<std::vector<std::string>> urls;
  std::optional<StringMap> annotations;
  // OCI embeds content here as base64 text. The member is a plain string, so whoever wants the
  // bytes has to decode it.
  std::optional<std::string> data;
  std::optional<OCIPlatform> platform;
  std::optional<std::string> artifactType;

  bool operator==(const OCIDescriptor&) const = default;
  static constexpr auto fields = std::tuple{
      nullable("mediaType", &OCIDescriptor::mediaType),
      nullable("digest", &OCIDescriptor::digest),
      nullable("size", &OCIDescriptor::size),
      nullable("urls", &OCIDescriptor::urls),
      nullable("annotations", &OCIDescriptor::annotations),
      nullable("data", &OCIDescriptor::data),
      nullable("platform", &OCIDescriptor::platform),
      nullable("artifactType", &OCIDescriptor::artifactType),
  };
};

using OCIPlatform = OCIDescriptor::OCIPlatform;

// One manifest of an image that may have several. Kind tells which of ImageData and
// AttestationData to expect, but nothing in the type ties them together, so the code that fills
// the record has to keep them in step. The one that does not apply stays empty and is written as
// null.
struct ImageManifestSummary {
  struct ImageManifestSize {
    // In Docker's API Total already includes Content, so adding the two would count the same bytes
    // twice.
    std::optional<std::int64_t> Total;
    std::optional<std::int64_t> Content;

    bool operator==(const ImageManifestSize&) const = default;
    static constexpr auto fields = std::tuple{
        nullable("Total", &ImageManifestSize::Total),
        nullable("Content", &ImageManifestSize::Content),
    };
  };

  struct ImageManifestData {
    struct ImageManifestImageSize {
      std::optional<std::int64_t> Unpacked;

      bool operator==(const ImageManifestImageSize&) const = default;
      static constexpr auto fields = std::tuple{
          nullable("Unpacked", &ImageManifestImageSize::Unpacked),
      };
    };

    // Null when the platform is not known, while Containers and Size beside it are written in any
    // case.
    std::optional<OCIPlatform> Platform;
    // Required, so a manifest that no container uses gives [] and not null.
    std::vector<std::string> Containers;  // container IDs
    // The object is required but the number inside is not: an unknown size is written as
    // {"Unpacked": null}.
    ImageManifestImageSize Size;

    bool operator==(const ImageManifestData&) const = default;
    static constexpr auto fields = std::tuple{
        nullable("Platform", &ImageManifestData::Platform),
        required("Containers", &ImageManifestData::Containers),
        required("Size", &ImageManifestData::Size),
    };
  };

  struct AttestationManifestData {
    // Required within its record, so AttestationData should be left empty, and thus null, when
    // there is no such digest to name.
    std::string For;  // digest of the manifest the attestation is for

    bool operator==(const AttestationManifestData&) const = default;
    static constexpr auto fields = std::tuple{
        required("For", &AttestationManifestData::For),
    };
  };

  std::optional<std::string> ID;
  std::optional<OCIDescriptor> Descriptor;
  std::optional<bool> Available;
  std::optional<std::string> Kind;  // "image" or "attestation"
  std::optional<ImageManifestSize> Size;
  std::optional<ImageManifestData> ImageData;
  std::optional<AttestationManifestData> AttestationData;

  bool operator==(const ImageManifestSummary&) const = default;
  static constexpr auto fields = std::tuple{
      nullable("ID", &ImageManifestSummary::ID),
      nullable("Descriptor", &ImageManifestSummary::Descriptor),
      nullable("Available", &ImageManifestSummary::Available),
      nullable("Kind", &ImageManifestSummary::Kind),
      nullable("Size", &ImageManifestSummary::Size),
      nullable("ImageData", &ImageManifestSummary::ImageData),
      nullable("AttestationData", &ImageManifestSummary::AttestationData),
  };
};

// The image's health check; not the container's HealthcheckConfig, which leaves absent keys out.
struct HealthConfig {
  std::optional<std::vector<std::string>> Test;
  // In nanoseconds like the other durations here, so 30 seconds is 30000000000, which does not fit
  // in 32 bits. Retries is a plain count.
  std::optional<std::int64_t> Interval;
  std::optional<std::int64_t> Timeout;
  std::optional<std::int64_t> Retries;
  std::optional<std::int64_t> StartPeriod;
  std::optional<std::int64_t> StartInterval;

  bool operator==(const HealthConfig&) const = default;
  static constexpr auto fields = std::tuple{
      nullable("Test", &HealthConfig::Test),
      nullable("Interval", &HealthConfig::Interval),
      nullable("Timeout", &HealthConfig::Timeout),
      nullable("Retries", &HealthConfig::Retries),
      nullable("StartPeriod", &HealthConfig::StartPeriod),
      nullable("StartInterval", &HealthConfig::StartInterval),
  };
};

// The settings stored in the image. Each member is nullable, so an image that sets nothing still
// yields an object with all its keys.
struct ImageConfig {
  std::optional<std::string> User;
  // Docker's way of writing a set: the ports are the keys and each value is an empty object, as in
  // {"80/tcp": {}}. Volumes below has the same shape with paths as keys.
  std::optional<std::map<std::string, StringMap>> ExposedPorts;
  std::optional<std::vector<std::string>> Env;
  std::optional<std::vector<std::string>> Cmd;
  // Has to be the type that writes nulls; the container's HealthcheckConfig would drop absent keys
  // from this answer.
  std::optional<HealthConfig> Healthcheck;
  std::optional<bool> ArgsEscaped;
  std::optional<std::map<std::string, StringMap>> Volumes;
  std::optional<std::string> WorkingDir;
  std::optional<std::vector<std::string>> Entrypoint;
  std::optional<std::vector<std::string>> OnBuild;
  std::optional<StringMap> Labels;
  std::optional<std::string> StopSignal;
  std::optional<std::vector<std::string>> Shell;

  bool operator==(const ImageConfig&) const = default;
  static constexpr auto fields = std::tuple{
      nullable("User", &ImageConfig::User),
      nullable("ExposedPorts", &ImageConfig::ExposedPorts),
      nullable("Env", &ImageConfig::Env),
      nullable("Cmd", &ImageConfig::Cmd),
      nullable("Healthcheck", &ImageConfig::Healthcheck),
      nullable("ArgsEscaped", &ImageConfig::ArgsEscaped),
      nullable("Volumes", &ImageConfig::Volumes),
      nullable("WorkingDir", &ImageConfig::WorkingDir),
      nullable("Entrypoint", &ImageConfig::Entrypoint),
      nullable("OnBuild", &ImageConfig::OnBuild),
      nullable("Labels", &ImageConfig::Labels),
      nullable("StopSignal", &ImageConfig::StopSignal),
      nullable("Shell", &ImageConfig::Shell),
  };
};

struct DriverData {
  std::string Name;
  // Required, so a driver with nothing to report gives an empty object.
  StringMap Data;

  bool operator==(const DriverData&) const = default;
  static constexpr auto fields = std::tuple{
      required("Name", &DriverData::Name),
      required("Data", &DriverData::Data),
  };
};

struct RootFS {
  std::string rootfsType;  // key "Type"
  // No value is written as null and an empty list as [], so choose between them on purpose.
  std::optional<std::vector<std::string>> Layers;

  bool operator==(const RootFS&) const = default;
  static constexpr auto fields = std::tuple{
      required("Type", &RootFS::rootfsType),
      nullable("Layers", &RootFS::Layers),
  };
};

// A record with no time is written as {"LastTagTime": null}, which differs from the inspect
// answer's Metadata being null as a whole.
struct ImageMetadata {
  std::optional<std::string> LastTagTime;

  bool operator==(const ImageMetadata&) const = default;
  static constexpr auto fields = std::tuple{
      nullable("LastTagTime", &ImageMetadata::LastTagTime),
  };
};

// The full answer for one image. Plain strings such as Parent, Comment and Author are required, so
// an unknown one is sent as an empty string, while members such as Variant and OsVersion turn into
// null.
struct RESTImageInspect {
  std::string Id;
  std::optional<OCIDescriptor> Descriptor;
  // Null when the manifests are not reported; an empty list would be written as [] and say that
  // there are none.
  std::optional<std::vector<ImageManifestSummary>> Manifests;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  std::string Parent;
  std::string Comment;
  // Text here and possibly null, whereas the list and history entries carry Created as a required
  // number of seconds.
  std::optional<std::string> Created;
  std::string DockerVersion;
  std::string Author;
  std::optional<ImageConfig> Config;
  std::string Architecture;
  std::optional<std::string> Variant;
  std::string Os;
  std::optional<std::string> OsVersion;
  // Has no initializer: RESTImageInspect{} sets it to 0, but a plain local declaration leaves it
  // indeterminate, and reading it then is undefined.
  std::int64_t Size;
  std::optional<DriverData> GraphDriver;
  // Needs the Models:: prefix because the member has the same name as its type.
  std::optional<Models::RootFS> RootFS;
  std::optional<ImageMetadata> Metadata;

  bool operator==(const RESTImageInspect&) const = default;
  static constexpr auto fields = std::tuple{
      required("Id", &RESTImageInspect::Id),
      nullable("Descriptor", &RESTImageInspect::Descriptor),
      nullable("Manifests", &RESTImageInspect::Manifests),
      required("RepoTags", &RESTImageInspect::RepoTags),
      required("RepoDigests", &RESTImageInspect::RepoDigests),
      required("Parent", &RESTImageInspect::Parent),
      required("Comment", &RESTImageInspect::Comment),
      nullable("Created", &RESTImageInspect::Created),
      required("DockerVersion", &RESTImageInspect::DockerVersion),
      required("Author", &RESTImageInspect::Author),
      nullable("Config", &RESTImageInspect::Config),
      required("Architecture", &RESTImageInspect::Architecture),
      nullable("Variant", &RESTImageInspect::Variant),
      required("Os", &RESTImageInspect::Os),
      nullable("OsVersion", &RESTImageInspect::OsVersion),
      required("Size", &RESTImageInspect::Size),
      nullable("GraphDriver", &RESTImageInspect::GraphDriver),
      nullable("RootFS", &RESTImageInspect::RootFS),
      nullable("Metadata", &RESTImageInspect::Metadata),
  };
};

// One entry of the image list. Some names differ from the inspect answer: the parent is ParentId
// here and Parent there, and Labels sits at the top level instead of inside Config. Code that
// fills both cannot share the assignments.
struct RESTImageSummary {
  std::string Id;
  std::string ParentId;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  std::int64_t Created;  // seconds since 1970
  std::int64_t Size;
  // Docker uses -1 here for a size that was not worked out, so check the sign before adding it up.
  // Containers below follows the same convention.
  std::int64_t SharedSize;
  StringMap Labels;
  std::int64_t Containers;
  std::optional<std::vector<ImageManifestSummary>> Manifests;
  std::optional<OCIDescriptor> Descriptor;

  bool operator==(const RESTImageSummary&) const = default;
  static constexpr auto fields = std::tuple{
      required("Id", &RESTImageSummary::Id),
      required("ParentId", &RESTImageSummary::ParentId),
      required("RepoTags", &RESTImageSummary::RepoTags),
      required("RepoDigests", &RESTImageSummary::RepoDigests),
      required("Created", &RESTImageSummary::Created),
      required("Size", &RESTImageSummary::Size),
      required("SharedSize", &RESTImageSummary::SharedSize),
      required("Labels", &RESTImageSummary::Labels),
      required("Containers", &RESTImageSummary::Containers),
      nullable("Manifests", &RESTImageSummary::Manifests),
      nullable("Descriptor", &RESTImageSummary::Descriptor),
  };
};

// One step of an image's history. Each key is required, so a step without tags is sent with an
// empty Tags list and one without a comment with an empty string.
struct RESTImageHistoryResponseItem {
  std::string Id;
  std::int64_t Created;  // seconds since 1970, may be negative
  std::string CreatedBy;
  std::vector<std::string> Tags;
  std::int64_t Size;
  std::string Comment;

  bool operator==(const RESTImageHistoryResponseItem&) const = default;
  static constexpr auto fields = std::tuple{
      required("Id", &RESTImageHistoryResponseItem::Id),
      required("Created", &RESTImageHistoryResponseItem::Created),
      required("CreatedBy", &RESTImageHistoryResponseItem::CreatedBy),
      required("Tags", &RESTImageHistoryResponseItem::Tags),
      required("Size", &RESTImageHistoryResponseItem::Size),
      required("Comment", &RESTImageHistoryResponseItem::Comment),
  };
};

}  // namespace Models
