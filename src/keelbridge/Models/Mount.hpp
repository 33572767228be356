/*
 * Describes one mount as plain records, each pairing its data members with a fields tuple that
 * ties a key to a member for the codec. Mount nests the option records and VolumeOptions nests
 * VolumeDriverConfig, so the inner types are declared first. The compiler-made equality goes
 * member by member, and an absent optional differs from one that holds an empty value.
 */
#pragma once
// Docker's structured mount (HostConfig.Mounts) and its per-kind options.

#include "Models/Codec.hpp"

namespace Models {

struct BindOptions {
  std::optional<std::string> Propagation;

  bool operator==(const BindOptions&) const = default;
  // The initializer of a static member sees only the members declared above it, so this tuple has
  // to stay below the data members.
  static constexpr auto fields = std::tuple{
      optional("Propagation", &BindOptions::Propagation),
  };
};

struct VolumeDriverConfig {
  std::optional<std::string> Name;
  std::optional<StringMap> Options;

  bool operator==(const VolumeDriverConfig&) const = default;
  static constexpr auto fields = std::tuple{
      optional("Name", &VolumeDriverConfig::Name),
      optional("Options", &VolumeDriverConfig::Options),
  };
};

struct VolumeOptions {
  std::optional<bool> NoCopy;
  std::optional<StringMap> Labels;
  std::optional<VolumeDriverConfig> DriverConfig;

  bool operator==(const VolumeOptions&) const = default;
  static constexpr auto fields = std::tuple{
      optional("NoCopy", &VolumeOptions::NoCopy),
      optional("Labels", &VolumeOptions::Labels),
      optional("DriverConfig", &VolumeOptions::DriverConfig),
  };
};

struct TmpfsOptions {
  std::optional<std::int64_t> SizeBytes;
  // Octal 1777, for example, is held as decimal 1023.
  std::optional<std::int64_t> Mode;  // permission bits as a plain number

  bool operator==(const TmpfsOptions&) const = default;
  static constexpr auto fields = std::tuple{
      optional("SizeBytes", &TmpfsOptions::SizeBytes),
      optional("Mode", &TmpfsOptions::Mode),
  };
};

struct Mount {
  std::string Target;
  std::string Source;     // missing or null in the body reads as ""; always written
  std::string MountType;  // key "Type": "bind", "volume", "tmpfs", ...
  std::optional<bool> ReadOnly;
  std::optional<std::string> Consistency;
  // The Models:: prefix is needed because the member takes the type's own name. The three option
  // members do not depend on MountType, so code that reads them must pick by kind.
  std::optional<Models::BindOptions> BindOptions;
  std::optional<Models::VolumeOptions> VolumeOptions;
  std::optional<Models::TmpfsOptions> TmpfsOptions;

  bool operator==(const Mount&) const = default;
  static constexpr auto fields = std::tuple{
      required("Target", &Mount::Target),
      defaulted("Source", &Mount::Source),
      required("Type", &Mount::MountType),
      optional("ReadOnly", &Mount::ReadOnly),
      optional("Consistency", &Mount::Consistency),
      optional("BindOptions", &Mount::BindOptions),
      optional("VolumeOptions", &Mount::VolumeOptions),
      optional("TmpfsOptions", &Mount::TmpfsOptions),
  };
};

}  // namespace Models
