#pragma once
// Records of containers and processes as the host service stores and reports them.
// JSON keys are the field names below.

#include <hostservice/HostSize.hpp>
#include <hostservice/Platform.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hostservice {

using Timestamp = std::chrono::system_clock::time_point;

// Label key that marks a container belonging to a plugin of the host service (any value).
inline constexpr std::string_view kPluginLabelKey = "com.apple.container.plugin";

// The user a process runs as: a name ("nobody", "1000:1000", "user:group") resolved in the
// guest, or numeric IDs.
struct ProcessUser {
  std::optional<std::string> name;  // when set, uid and gid are ignored
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct Rlimit {
  std::string limit;  // "RLIMIT_NOFILE", ...
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

struct ProcessConfiguration {
  ProcessConfiguration() = default;  // not an aggregate: see Client.hpp
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value"
  std::string workingDirectory = "/";
  bool terminal = false;
  // Init process only: standard input stays open while no input is attached; with
  // `stdinOnce` it is closed when the first attached input ends.
  bool openStdin = false;
  bool stdinOnce = false;
  ProcessUser user;
  std::vector<std::uint32_t> supplementalGroups;
  std::vector<Rlimit> rlimits;
};

// One attachment a container asks for at create.
struct AttachmentOptions {
  std::string hostname;
  std::optional<std::string> macAddress;
  std::optional<std::uint32_t> mtu;
  std::vector<std::string> aliases;
};

struct AttachmentConfiguration {
  std::string network;
  AttachmentOptions options;
};

struct DNSConfiguration {
  std::vector<std::string> nameservers;
  std::optional<std::string> domain;
  std::vector<std::string> searchDomains;
  std::vector<std::string> options;
};

struct PublishPort {
  std::string hostAddress = "0.0.0.0";
  std::uint16_t hostPort = 0;
  std::uint16_t containerPort = 0;
  std::string proto = "tcp";  // "tcp" or "udp"
  std::uint16_t count = 1;
};

// A file system the container mounts.
struct Filesystem {
  std::string type;  // "block", "volume", "virtiofs", "tmpfs"
  std::string source;
  std::string destination;
  std::vector<std::string> options;
  // volume only
  std::string name;
  std::string format;          // "ext4"
  std::string cache = "auto";  // "on", "off", "auto"
  std::string sync = "full";   // "full", "fsync", "nosync"

  bool isVolume() const { return type == "volume"; }
  bool isReadOnly() const;
};

struct Resources {
  // The size of the machine the container runs as; the host's own by default, and no limit
  // where it is the host's or more.
  int cpus = hostProcessorCount();
  std::uint64_t memoryInBytes = hostMemoryBytes();
  // Limits a client asked for, each absent when not asked; they take the place of the sizes
  // above. Only these are named in the create answer's warnings when the host cannot apply them.
  std::optional<std::int64_t> nanoCpus;            // billionths of a processor
  std::optional<std::uint64_t> memoryLimitInBytes;
  std::optional<std::int64_t> memorySwapInBytes;   // memory plus swap; -1: unlimited swap
  std::optional<std::int64_t> pidsLimit;           // 0 or less: unlimited
  std::optional<std::string> cpusetCpus;
  std::optional<std::string> cpusetMems;
};

// The image a container runs: its reference and the descriptor of its index or manifest.
struct ImageDescription {
  std::string reference;
  nlohmann::json descriptor = nlohmann::json::object();  // OCI descriptor
};

struct ContainerConfiguration {
  ContainerConfiguration() = default;  // not an aggregate: see Client.hpp
  std::string id;
  ImageDescription image;
  ProcessConfiguration initProcess;
  Platform platform = Platform::current();
  std::optional<std::string> stopSignal;
  std::uint64_t shmSize = 64ull * 1024 * 1024;
  std::vector<std::string> capAdd;
  std::vector<std::string> capDrop;
  bool readOnly = false;
  bool useInit = false;
  std::map<std::string, std::string> sysctls;
  bool rosetta = false;
  std::vector<AttachmentConfiguration> networks;
  std::vector<PublishPort> publishedPorts;
  std::optional<DNSConfiguration> dns;
  std::map<std::string, std::string> labels;
  std::vector<Filesystem> mounts;
  Resources resources;
  std::optional<std::string> hostname;
  // A user namespace of its own, whose root is a host ID of kOwnUserIds (the builder's); it then
  // joins no network.
  bool userNamespace = false;
};

// The host IDs of a container with a user namespace of its own: its IDs 0 to count-1, above every
// ID a host gives its users.
struct OwnUserIds {
  std::uint32_t first, count;
};
inline constexpr OwnUserIds kOwnUserIds{0x60000000u, 65536};

struct ContainerCreateOptions {
  ContainerCreateOptions() = default;  // not an aggregate: see Client.hpp
  explicit ContainerCreateOptions(bool autoRemove, std::optional<std::string> rootFsOverride = std::nullopt)
      : autoRemove(autoRemove), rootFsOverride(std::move(rootFsOverride)) {}
  bool autoRemove = false;
  std::optional<std::string> rootFsOverride;  // path of an ext4 image to boot instead
};

enum class RuntimeStatus { unknown, stopped, running, stopping };
std::string_view statusName(RuntimeStatus status);

// An attachment of a live container to a network.
struct Attachment {
  std::string network;
  std::string hostname;
  std::string ipv4Address;   // "192.168.64.2/24"
  std::string ipv4Gateway;   // "192.168.64.1"
  std::optional<std::string> ipv6Address;  // "fd00::2/64"
  std::optional<std::string> macAddress;
};

struct ContainerSnapshot {
  ContainerConfiguration configuration;
  RuntimeStatus status = RuntimeStatus::unknown;
  std::vector<Attachment> networks;
  std::optional<Timestamp> startedDate;
  std::optional<Timestamp> createdDate;
  bool autoRemove = false;
  // The exit status of the last run and when it ended, once a run has ended (kept across
  // restarts of the service); none while a run goes on.
  std::optional<std::int32_t> lastExitStatus;
  std::optional<Timestamp> finishedDate;
  // The kernel killed a process of that run for its memory limit (kept as the two above).
  bool oomKilled = false;
  // Set while a file system of the current run has reported errors (writes may have been lost).
  std::optional<std::string> filesystemError;
  // Set when the service keeps the container's record but cannot set the container up (its
  // status is stopped): it can be inspected and removed, never run. The reason.
  std::optional<std::string> deadReason;
};

// The owner a copied file gets.
struct FileOwner {
  FileOwner(std::uint32_t uid, std::uint32_t gid) : uid(uid), gid(gid) {}  // not an aggregate: see Client.hpp
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct ContainerStopOptions {
  ContainerStopOptions() = default;  // not an aggregate: see Client.hpp
  ContainerStopOptions(std::int32_t timeoutInSeconds, std::string signal)
      : timeoutInSeconds(timeoutInSeconds), signal(std::move(signal)) {}
  std::int32_t timeoutInSeconds = 5;
  std::string signal = "SIGTERM";
};

struct ContainerStats {
  std::string id;
  std::optional<std::uint64_t> memoryUsageBytes;
  std::optional<std::uint64_t> memoryLimitBytes;
  std::optional<std::uint64_t> cpuUsageUsec;
  std::optional<std::uint64_t> networkRxBytes;
  std::optional<std::uint64_t> networkTxBytes;
  std::optional<std::uint64_t> blockReadBytes;
  std::optional<std::uint64_t> blockWriteBytes;
  std::optional<std::uint64_t> numProcesses;
};

struct TerminalSize {
  std::uint16_t rows = 24;
  std::uint16_t columns = 80;
};

// The default kernel record for a platform.
struct Kernel {
  Kernel() = default;  // not an aggregate: see Client.hpp
  Kernel(std::string path, Platform platform, std::string commandLine)
      : path(std::move(path)), platform(std::move(platform)), commandLine(std::move(commandLine)) {}
  std::string path;
  Platform platform;
  std::string commandLine;
};

// JSON forms (used on the wire and in the daemon's state files).
void to_json(nlohmann::json&, const ProcessUser&);
void from_json(const nlohmann::json&, ProcessUser&);
void to_json(nlohmann::json&, const Rlimit&);
void from_json(const nlohmann::json&, Rlimit&);
void to_json(nlohmann::json&, const ProcessConfiguration&);
void from_json(const nlohmann::json&, ProcessConfiguration&);
void to_json(nlohmann::json&, const AttachmentConfiguration&);
void from_json(const nlohmann::json&, AttachmentConfiguration&);
void to_json(nlohmann::json&, const DNSConfiguration&);
void from_json(const nlohmann::json&, DNSConfiguration&);
void to_json(nlohmann::json&, const PublishPort&);
void from_json(const nlohmann::json&, PublishPort&);
void to_json(nlohmann::json&, const Filesystem&);
void from_json(const nlohmann::json&, Filesystem&);
void to_json(nlohmann::json&, const Resources&);
void from_json(const nlohmann::json&, Resources&);
void to_json(nlohmann::json&, const ImageDescription&);
void from_json(const nlohmann::json&, ImageDescription&);
void to_json(nlohmann::json&, const ContainerConfiguration&);
void from_json(const nlohmann::json&, ContainerConfiguration&);
void to_json(nlohmann::json&, const ContainerCreateOptions&);
void from_json(const nlohmann::json&, ContainerCreateOptions&);
void to_json(nlohmann::json&, const Attachment&);
void from_json(const nlohmann::json&, Attachment&);
void to_json(nlohmann::json&, const ContainerSnapshot&);
void from_json(const nlohmann::json&, ContainerSnapshot&);
void to_json(nlohmann::json&, const ContainerStopOptions&);
void from_json(const nlohmann::json&, ContainerStopOptions&);
void to_json(nlohmann::json&, const ContainerStats&);
void from_json(const nlohmann::json&, ContainerStats&);
void to_json(nlohmann::json&, const TerminalSize&);
void from_json(const nlohmann::json&, TerminalSize&);
void to_json(nlohmann::json&, const Kernel&);
void from_json(const nlohmann::json&, Kernel&);

// True when the two records encode to the same JSON (the container list's unchanged test).
bool sameEncoding(const ContainerSnapshot& a, const ContainerSnapshot& b);

}  // namespace hostservice
