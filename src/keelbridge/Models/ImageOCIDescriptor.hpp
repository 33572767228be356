/*
 * Describes a container's image manifest by type, digest and size, with an optional platform
 * nested inside. The three identifying keys are required; the others are left out when empty. A
 * platform that is present must in turn name its architecture and os, or decoding fails.
 */
#pragma once
// The descriptor of a container's image manifest (container list and inspect answers).
// Not the descriptor of the image endpoints (OCIDescriptor), which writes nulls.

#include "Models/Codec.hpp"

namespace Models {

struct ImageOCIPlatform {
  std::string architecture;
  std::string os;
  std::optional<std::string> osVersion;
  std::optional<std::vector<std::string>> osFeatures;
  std::optional<std::string> variant;

  bool operator==(const ImageOCIPlatform&) const = default;
  static constexpr auto fields = std::tuple{
      required("architecture", &ImageOCIPlatform::architecture),
      required("os", &ImageOCIPlatform::os),
      optional("osVersion", &ImageOCIPlatform::osVersion),
      optional("osFeatures", &ImageOCIPlatform::osFeatures),
      optional("variant", &ImageOCIPlatform::variant),
  };
};

struct ImageOCIDescriptor {
  std::string mediaType;
  std::string digest;
  // Has no initializer, so use ImageOCIDescriptor{} to start from 0.
  std::int64_t size;
  std::optional<std::vector<std::string>> urls;
  std::optional<StringMap> annotations;
  // Leave this empty when the platform is unknown: a default ImageOCIPlatform would be written
  // with its two required strings.
  std::optional<ImageOCIPlatform> platform;

  bool operator==(const ImageOCIDescriptor&) const = default;
  static constexpr auto fields = std::tuple{
      required("mediaType", &ImageOCIDescriptor::mediaType),
      required("digest", &ImageOCIDescriptor::digest),
      required("size", &ImageOCIDescriptor::size),
      optional("urls", &ImageOCIDescriptor::urls),
      optional("annotations", &ImageOCIDescriptor::annotations),
      optional("platform", &ImageOCIDescriptor::platform),
  };
};

}  // namespace Models
