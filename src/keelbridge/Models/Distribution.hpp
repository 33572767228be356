/*
 * Describes a manifest inspection reply as one descriptor plus a list of platforms, each with a
 * table of keys for the codec. Both top-level keys are required, so an image without known
 * platforms needs an empty list, not a missing key.
 */
#pragma once
// The answer of a registry manifest inspection: the descriptor a reference resolves to and the
// platforms the image exists for.

#include "Models/Codec.hpp"

namespace Models {

struct RESTDistributionInspect {
  struct RESTDescriptor {
    std::string mediaType;
    std::string digest;
    // Bytes of the content the digest names, as in OCI descriptors, not of the whole image.
    std::int64_t size = 0;

    bool operator==(const RESTDescriptor&) const = default;
    static constexpr auto fields = std::tuple{
        required("mediaType", &RESTDescriptor::mediaType),
        required("digest", &RESTDescriptor::digest),
        required("size", &RESTDescriptor::size),
    };
  };
  struct RESTPlatform {
    std::string architecture;
    std::string os;
    // Left out where the architecture has none; "v7" for arm is a typical value.
    std::optional<std::string> variant;

    bool operator==(const RESTPlatform&) const = default;
    static constexpr auto fields = std::tuple{
        required("architecture", &RESTPlatform::architecture),
        required("os", &RESTPlatform::os),
        optional("variant", &RESTPlatform::variant),
    };
  };

  RESTDescriptor Descriptor;
  std::vector<RESTPlatform> Platforms;

  bool operator==(const RESTDistributionInspect&) const = default;
  static constexpr auto fields = std::tuple{
      required("Descriptor", &RESTDistributionInspect::Descriptor),
      required("Platforms", &RESTDistributionInspect::Platforms),
  };
};

}  // namespace Models
