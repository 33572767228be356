/*
 * Carries the container's host settings between JSON and the program as one flat record of
 * optionals with a matching key table. On the way in, an empty member means the client did not
 * send the key, which stays distinct from a sent 0, false or empty list. On the way out,
 * forInspect() starts from an empty record and fills two members, so the other keys are left out
 * of the answer. The record checks no ranges and no combinations of settings; code that acts on a
 * value has to do that.
 */
#pragma once
// Docker's host configuration of a container. Every field is optional; create bodies carry
// it as sent, while inspect answers build it with forInspect() and so hold at most
// the restart policy and the port bindings.

#include "Models/Codec.hpp"
#include "Models/Mount.hpp"
#include "Models/ResourceRecords.hpp"
#include "Models/RestartPolicy.hpp"

namespace Models {

struct HostConfig {
  // Each entry is one unsplit string in Docker's form source:target[:options], for example
  // "/data:/var/lib/data:ro".
  std::optional<std::vector<std::string>> Binds;
  std::optional<std::int64_t> BlkioWeight;
  // The type is spelled with Models:: because the member has the same name, and an unqualified use
  // would change its meaning inside the class. LogConfig, PortBindings and RestartPolicy below
  // need the prefix for the same reason.
  std::optional<std::vector<Models::BlkioWeightDevice>> BlkioWeightDevice;
  std::optional<std::vector<BlkioDeviceRate>> BlkioDeviceReadBps;
  std::optional<std::vector<BlkioDeviceRate>> BlkioDeviceWriteBps;
  std::optional<std::vector<BlkioDeviceRate>> BlkioDeviceReadIOps;
  std::optional<std::vector<BlkioDeviceRate>> BlkioDeviceWriteIOps;
  std::optional<std::int64_t> MemorySwappiness;
  // Billionths of a CPU: 1500000000 stands for 1.5 CPUs.
  std::optional<std::int64_t> NanoCpus;
  std::optional<std::vector<std::string>> CapAdd;
  std::optional<std::vector<std::string>> CapDrop;
  std::optional<std::string> ContainerIDFile;
  std::optional<std::int64_t> CpuPeriod;
  std::optional<std::int64_t> CpuRealtimePeriod;
  std::optional<std::int64_t> CpuRealtimeRuntime;
  // A relative weight against other containers in Docker's terms, not a limit: 1024 against 512
  // gets twice the time when both compete.
  std::optional<std::int64_t> CpuShares;
  // Microseconds of CPU time per CpuPeriod: a quota of 50000 with a period of 100000 allows half a
  // CPU.
  std::optional<std::int64_t> CpuQuota;
  std::optional<std::string> CpusetCpus;
  std::optional<std::string> CpusetMems;
  std::optional<std::vector<Device>> Devices;
  std::optional<std::vector<std::string>> DeviceCgroupRules;
  std::optional<std::vector<DeviceRequest>> DeviceRequests;
  std::optional<std::int64_t> DiskQuota;
  std::optional<std::vector<std::string>> Dns;
  std::optional<std::vector<std::string>> DnsOptions;
  std::optional<std::vector<std::string>> DnsSearch;
  std::optional<std::vector<std::string>> ExtraHosts;
  std::optional<std::vector<std::string>> GroupAdd;
  std::optional<std::string> IpcMode;
  std::optional<std::string> Cgroup;
  std::optional<std::vector<std::string>> Links;
  std::optional<Models::LogConfig> LogConfig;
  std::optional<std::vector<std::string>> LxcConf;
  // In bytes. Docker takes 0 as no limit, so code that reads this has to treat a sent 0 like a
  // missing value, although the two compare unequal here.
  std::optional<std::int64_t> Memory;
  // Memory and swap together, not swap alone: with Memory at 256 MiB, a value of 512 MiB leaves
  // 256 MiB of swap. Docker uses -1 for unlimited swap, so the type has to stay signed.
  std::optional<std::int64_t> MemorySwap;
  std::optional<std::int64_t> MemoryReservation;
  std::optional<std::int64_t> KernelMemory;
  std::optional<std::string> NetworkMode;
  // Three states, like the other flags here: not sent, false and true. Read it with value_or() or
  // by dereferencing after a check, since a plain test of the optional is also true for a sent
  // false.
  std::optional<bool> OomKillDisable;
  std::optional<bool> Init;
  std::optional<bool> AutoRemove;
  std::optional<std::int64_t> OomScoreAdj;
  std::optional<Models::PortBindings> PortBindings;
  std::optional<bool> Privileged;
  std::optional<bool> PublishAllPorts;
  std::optional<bool> ReadonlyRootfs;
  std::optional<Models::RestartPolicy> RestartPolicy;
  std::optional<std::vector<Ulimit>> Ulimits;
  std::optional<std::int64_t> CpuCount;
  std::optional<std::int64_t> CpuPercent;
  std::optional<std::int64_t> IOMaximumIOps;
  std::optional<std::int64_t> IOMaximumBandwidth;
  std::optional<std::vector<std::string>> VolumesFrom;
  std::optional<std::vector<Mount>> Mounts;
  std::optional<std::string> PidMode;
  std::optional<std::string> Isolation;
  std::optional<std::vector<std::string>> SecurityOpt;
  std::optional<std::vector<std::string>> StorageOpt;
  std::optional<std::string> CgroupParent;
  std::optional<std::string> VolumeDriver;
  std::optional<std::int64_t> ShmSize;
  // Docker treats -1 as unlimited, so do not convert this to an unsigned type before checking the
  // sign.
  std::optional<std::int64_t> PidsLimit;
  std::optional<std::string> Runtime;
  // Maps a mount point to its option string, for example "/run" to "size=64m".
  std::optional<StringMap> Tmpfs;
  std::optional<std::string> UTSMode;
  std::optional<std::string> UsernsMode;
  // Values are text even when they look like numbers: "net.core.somaxconn" maps to "1024", and a
  // JSON number there does not fit the string type.
  std::optional<StringMap> Sysctls;
  // A plain list, so neither the type nor the table guarantees two elements; check the size before
  // indexing.
  std::optional<std::vector<std::int64_t>> ConsoleSize;
  std::optional<std::string> CgroupnsMode;
  // Read only to name them as not carried out: the paths every container has masked or
  // read-only (the CLI's "systempaths=unconfined" sends both empty), and the annotations.
  std::optional<std::vector<std::string>> MaskedPaths;
  // An empty list has to stay distinct from a missing key: the first is what the CLI sends to lift
  // the restriction, the second asks for nothing.
  std::optional<std::vector<std::string>> ReadonlyPaths;
  std::optional<StringMap> Annotations;

  // The host configuration of an inspect answer: every other field absent.
  static HostConfig forInspect(std::optional<Models::RestartPolicy> restartPolicy,
                               std::optional<Models::PortBindings> portBindings) {
    // The braces leave each optional empty, so only the two members set below can show up in the
    // answer.
    HostConfig config{};
    // The parameters are taken by value, so moving from them does not touch an object the caller
    // passed as a copy. An empty argument stays empty, and with both empty the result equals
    // HostConfig{}.
    config.RestartPolicy = std::move(restartPolicy);
    config.PortBindings = std::move(portBindings);
    return config;
  }

  // Compares the members themselves and does not use the table below, so two records are equal
  // only if the same members are present with the same values.
  bool operator==(const HostConfig&) const = default;
  // Ties each JSON key to its member. A new member needs an entry here as well: without one the
  // code still compiles, but the table does not tell the codec about the key.
  static constexpr auto fields = std::tuple{
      optional("Binds", &HostConfig::Binds),
      optional("BlkioWeight", &HostConfig::BlkioWeight),
      optional("BlkioWeightDevice", &HostConfig::BlkioWeightDevice),
      optional("BlkioDeviceReadBps", &HostConfig::BlkioDeviceReadBps),
      optional("BlkioDeviceWriteBps", &HostConfig::BlkioDeviceWriteBps),
      optional("BlkioDeviceReadIOps", &HostConfig::BlkioDeviceReadIOps),
      optional("BlkioDeviceWriteIOps", &HostConfig::BlkioDeviceWriteIOps),
      optional("MemorySwappiness", &HostConfig::MemorySwappiness),
      optional("NanoCpus", &HostConfig::NanoCpus),
      optional("CapAdd", &HostConfig::CapAdd),
      optional("CapDrop", &HostConfig::CapDrop),
      optional("ContainerIDFile", &HostConfig::ContainerIDFile),
      optional("CpuPeriod", &HostConfig::CpuPeriod),
      optional("CpuRealtimePeriod", &HostConfig::CpuRealtimePeriod),
      optional("CpuRealtimeRuntime", &HostConfig::CpuRealtimeRuntime),
      optional("CpuShares", &HostConfig::CpuShares),
      optional("CpuQuota", &HostConfig::CpuQuota),
      optional("CpusetCpus", &HostConfig::CpusetCpus),
      optional("CpusetMems", &HostConfig::CpusetMems),
      optional("Devices", &HostConfig::Devices),
      optional("DeviceCgroupRules", &HostConfig::DeviceCgroupRules),
      optional("DeviceRequests", &HostConfig::DeviceRequests),
      optional("DiskQuota", &HostConfig::DiskQuota),
      optional("Dns", &HostConfig::Dns),
      optional("DnsOptions", &HostConfig::DnsOptions),
      optional("DnsSearch", &HostConfig::DnsSearch),
      optional("ExtraHosts", &HostConfig::ExtraHosts),
      optional("GroupAdd", &HostConfig::GroupAdd),
      optional("IpcMode", &HostConfig::IpcMode),
      optional("Cgroup", &HostConfig::Cgroup),
      optional("Links", &HostConfig::Links),
      optional("LogConfig", &HostConfig::LogConfig),
      optional("LxcConf", &HostConfig::LxcConf),
      optional("Memory", &HostConfig::Memory),
      optional("MemorySwap", &HostConfig::MemorySwap),
      optional("MemoryReservation", &HostConfig::MemoryReservation),
      optional("KernelMemory", &HostConfig::KernelMemory),
      optional("NetworkMode", &HostConfig::NetworkMode),
      optional("OomKillDisable", &HostConfig::OomKillDisable),
      optional("Init", &HostConfig::Init),
      optional("AutoRemove", &HostConfig::AutoRemove),
      optional("OomScoreAdj", &HostConfig::OomScoreAdj),
      optional("PortBindings", &HostConfig::PortBindings),
      optional("Privileged", &HostConfig::Privileged),
      optional("PublishAllPorts", &HostConfig::PublishAllPorts),
      optional("ReadonlyRootfs", &HostConfig::ReadonlyRootfs),
      optional("RestartPolicy", &HostConfig::RestartPolicy),
      optional("Ulimits", &HostConfig::Ulimits),
      optional("CpuCount", &HostConfig::CpuCount),
      optional("CpuPercent", &HostConfig::CpuPercent),
      optional("IOMaximumIOps", &HostConfig::IOMaximumIOps),
      optional("IOMaximumBandwidth", &HostConfig::IOMaximumBandwidth),
      optional("VolumesFrom", &HostConfig::VolumesFrom),
      optional("Mounts", &HostConfig::Mounts),
      optional("PidMode", &HostConfig::PidMode),
      optional("Isolation", &HostConfig::Isolation),
      optional("SecurityOpt", &HostConfig::SecurityOpt),
      optional("StorageOpt", &HostConfig::StorageOpt),
      optional("CgroupParent", &HostConfig::CgroupParent),
      optional("VolumeDriver", &HostConfig::VolumeDriver),
      optional("ShmSize", &HostConfig::ShmSize),
      optional("PidsLimit", &HostConfig::PidsLimit),
      optional("Runtime", &HostConfig::Runtime),
      optional("Tmpfs", &HostConfig::Tmpfs),
      optional("UTSMode", &HostConfig::UTSMode),
      optional("UsernsMode", &HostConfig::UsernsMode),
      optional("Sysctls", &HostConfig::Sysctls),
      optional("ConsoleSize", &HostConfig::ConsoleSize),
      optional("CgroupnsMode", &HostConfig::CgroupnsMode),
      optional("MaskedPaths", &HostConfig::MaskedPaths),
      optional("ReadonlyPaths", &HostConfig::ReadonlyPaths),
      optional("Annotations", &HostConfig::Annotations),
  };
};

}  // namespace Models
