/*
 * Plain record of eight required keys and two optional ones, Parents and LastUsedAt; the codec
 * both reads and writes it through the `fields` table.
 */
#pragma once
// One build-cache entry of the disk-usage answer.

#include "Models/Codec.hpp"

namespace Models {

struct RESTBuildCache {
  std::string ID;
  std::optional<std::vector<std::string>> Parents;
  std::string kind;  // key "Type", such as "regular"
  std::string Description;
  // InUse, Shared, Size and UsageCount have no initializer, so they start at zero only in a
  // value-initialized record, such as the `T value{}` in decode.
  bool InUse;
  bool Shared;
  std::int64_t Size;
  std::string CreatedAt;
  std::optional<std::string> LastUsedAt;
  std::int64_t UsageCount;

  bool operator==(const RESTBuildCache&) const = default;
  static constexpr auto fields = std::tuple{
      required("ID", &RESTBuildCache::ID),
      optional("Parents", &RESTBuildCache::Parents),
      required("Type", &RESTBuildCache::kind),
      required("Description", &RESTBuildCache::Description),
      required("InUse", &RESTBuildCache::InUse),
      required("Shared", &RESTBuildCache::Shared),
      required("Size", &RESTBuildCache::Size),
      required("CreatedAt", &RESTBuildCache::CreatedAt),
      optional("LastUsedAt", &RESTBuildCache::LastUsedAt),
      required("UsageCount", &RESTBuildCache::UsageCount),
  };
};

}  // namespace Models
