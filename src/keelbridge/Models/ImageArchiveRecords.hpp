/*
 * Gives the codec key tables for two archive formats. In a Docker archive, a TarManifest entry
 * names its config and layers directly. In an OCI layout the reader goes from the index through a
 * descriptor's digest to a manifest, and from there by digest to the config and layers.
 */
#pragma once
// Records read from image archives: an entry of a Docker save archive's "manifest.json", and
// the index, manifest and descriptors of an OCI image layout.

#include "Models/Codec.hpp"

namespace Models {

struct TarManifest {
  // The JSON keys start with a capital while the members do not, so the strings in the table set
  // the format.
  std::optional<std::string> config;
  std::optional<std::vector<std::string>> repoTags;
  std::optional<std::vector<std::string>> layers;

  static constexpr auto fields = std::tuple{
      optional("Config", &TarManifest::config),
      optional("RepoTags", &TarManifest::repoTags),
      optional("Layers", &TarManifest::layers),
  };
};

struct OCILayoutDescriptor {
  std::string mediaType;
  std::string digest;
  std::int64_t size = 0;

  static constexpr auto fields = std::tuple{
      required("mediaType", &OCILayoutDescriptor::mediaType),
      required("digest", &OCILayoutDescriptor::digest),
      required("size", &OCILayoutDescriptor::size),
  };
};

struct OCILayoutIndex {
  // Any 64-bit integer decodes; whether the version is supported is not checked here.
  std::int64_t schemaVersion = 0;
  std::vector<OCILayoutDescriptor> manifests;

  static constexpr auto fields = std::tuple{
      required("schemaVersion", &OCILayoutIndex::schemaVersion),
      required("manifests", &OCILayoutIndex::manifests),
  };
};

struct OCILayoutManifest {
  std::int64_t schemaVersion = 0;
  OCILayoutDescriptor config;
  // The order matters: OCI lists the base layer first and applies later ones on top.
  std::vector<OCILayoutDescriptor> layers;

  static constexpr auto fields = std::tuple{
      required("schemaVersion", &OCILayoutManifest::schemaVersion),
      required("config", &OCILayoutManifest::config),
      required("layers", &OCILayoutManifest::layers),
  };
};

}  // namespace Models
