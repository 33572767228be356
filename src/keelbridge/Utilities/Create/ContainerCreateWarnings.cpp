/*
 * Turns a create body into warning texts by walking one constant table, where a row pairs a
 * predicate on the request with a message and, optionally, a function that renders the offending
 * value. The small templates at the top build those predicates and renderers from member pointers,
 * so that most rows need no code of their own. Settings with inner parts, such as mounts, security
 * options and network endpoints, go through collector functions that serve both as the test (is
 * the list empty?) and as the text. Renderers may dereference optionals unchecked, because they
 * run only after the row's predicate has returned false.
 */
#include "Utilities/Create/ContainerCreateWarnings.hpp"

#include "Utilities/Create/ContainerCreateRules.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <type_traits>

namespace keelbridge {

namespace {

using Request = ContainerCreateWarnings::Request;
using Models::ContainerConfig;
using Models::HostConfig;

// Gives the predicates a HostConfig to read even when the body has none, so that a missing
// HostConfig behaves like one with every setting left alone.
const HostConfig& hostConfig(const Request& r) {
  // It has to be static because the function returns a reference to it, which must outlive the
  // call.
  static const HostConfig none{};
  return r.HostConfig ? *r.HostConfig : none;
}

// Owner is deduced from the member pointer, which decides where the member is read: HostConfig
// members through hostConfig(), any other member directly on the request. The second case compiles
// only for members that the request has itself or inherits.
template <class Owner, class Member>
const Member& field(const Request& r, Member Owner::*member) {
  // The choice must be made at compile time, since a HostConfig member pointer cannot be applied
  // to the request and the branch not taken must not be instantiated.
  if constexpr (std::is_same_v<Owner, HostConfig>)
    return hostConfig(r).*member;
  else
    return r.*member;
}

// Zero counts as not set, so CpuShares 0 gives no warning while 512 or -1 does. The non-template
// overloads are needed because numbers and booleans have no empty(); an optional of another
// integer type would select the template below and fail to compile.
bool empty(const std::optional<std::int64_t>& v) { return v.value_or(0) == 0; }
// An explicit false is the same as absence: only true counts as a request.
bool empty(const std::optional<bool>& v) { return !v.value_or(false); }
// Sending "" is treated like leaving the string out.
bool empty(const std::optional<std::string>& v) { return !v || v->empty(); }
template <class T>
bool empty(const std::optional<T>& v) {
  // Serves the lists and maps: one that is present but has no elements asks for nothing. Rows
  // where an empty list does mean something test for presence themselves instead of calling this.
  return !v || v->empty();
}

// The setting holds its zero, false, empty or absent value.
template <auto Member>
bool unset(const Request& r) {
  // The member pointer is a template argument rather than a parameter, so that each instantiation
  // is a plain function whose address fits the table's isDefault pointer.
  return empty(field(r, Member));
}

// The setting is absent or one of `values` ("" among them where empty is the default).
template <auto Member, const std::string_view&... Values>
bool oneOf(const Request& r) {
  // The values arrive as references to constants of static storage duration, because a string
  // literal cannot be a template argument. A new accepted value therefore needs a named constant
  // of its own at namespace scope.
  const auto& v = field(r, Member);
  // The fold compares the whole text, case included. For IpcMode with "", "private" and
  // "shareable" as values, "private" returns true and stays silent, while "host" or "Private"
  // returns false and is warned about.
  return !v || ((*v == Values) || ...);
}

// Puts ", " between the texts only, so {"a", "b"} becomes "a, b" and a single text stays as it is.
std::string joined(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, ", ")); }

template <auto Member>
std::string text(const Request& r) {
  // Has the signature of the table's value pointer. The fallback keeps the function total for an
  // absent setting, although of() asks for the text only once the predicate has found a value that
  // is not the default.
  return field(r, Member).value_or("");
}

// These constants are the arguments of oneOf and are also compared directly in places. This one is
// listed by the rows where an empty string means the default.
constexpr std::string_view none = "";
constexpr std::string_view privateMode = "private";
constexpr std::string_view shareable = "shareable";
constexpr std::string_view host = "host";
constexpr std::string_view local = "local";
constexpr std::string_view runc = "runc";
constexpr std::string_view defaultIsolation = "default";

// An absent LogConfig, an empty type and the three listed drivers give no warning; another type,
// such as "syslog", does. Since absence returns true here, the row's value function can read
// LogConfig->Type without a check of its own.
bool loggedAsDocker(const Request& r) {
  const auto& log = hostConfig(r).LogConfig;
  return !log || log->Type.empty() || log->Type == "json-file" || log->Type == "local" || log->Type == "none";
}

// No SELinux label and no AppArmor profile is what every container gets here.
bool carriedSecurityOption(const std::string& option) {
  // Both separators, "=" and ":", are accepted for the same option. The match is on the complete
  // string, so an option such as "label=type:x" is not covered and ends up in the warning.
  return option == "label=disable" || option == "label:disable" || option == "apparmor=unconfined" ||
         option == "apparmor:unconfined";
}

// Keeps the request's order and repeats. The table calls it twice for a warned request, once to
// test for emptiness and once for the text, so the two can't disagree about which options count.
std::vector<std::string> discardedSecurityOptions(const Request& r) {
  std::vector<std::string> out;
  // value_or returns a copy, which the range-for keeps alive for the whole loop; an absent list
  // simply yields no iterations.
  for (const auto& option : hostConfig(r).SecurityOpt.value_or(std::vector<std::string>{}))
    if (!carriedSecurityOption(option)) out.push_back(option);
  return out;
}

// The options of structured mounts that the mount specifications do not carry.
std::vector<std::string> discardedMountOptions(const Request& r) {
  // An entry is the mount's target followed by the option's name, for instance "/data
  // volume-nocopy". One mount can add several entries, and the mount's type is not consulted: the
  // option blocks that are present decide.
  std::vector<std::string> out;
  for (const auto& m : hostConfig(r).Mounts.value_or(std::vector<Models::Mount>{})) {
    // Any non-empty propagation is listed, whatever mode it names.
    if (m.BindOptions && !m.BindOptions->Propagation.value_or("").empty())
      out.push_back(m.Target + " bind-propagation");
    if (const auto& v = m.VolumeOptions) {
      // NoCopy counts only when true, since false asks for nothing beyond the default.
      if (v->NoCopy.value_or(false)) out.push_back(m.Target + " volume-nocopy");
      if (v->Labels && !v->Labels->empty()) out.push_back(m.Target + " volume-label");
      // A driver named "local" without options asks for nothing special and is passed over.
      // Another name, or any driver options at all, adds one entry: "local" with a single option
      // gives "/data volume-driver", and a foreign name with options still gives just one.
      if (const auto& d = v->DriverConfig;
          d && ((d->Name && !d->Name->empty() && *d->Name != local) || (d->Options && !d->Options->empty())))
        out.push_back(m.Target + " volume-driver");
    }
    if (const auto& t = m.TmpfsOptions) {
      // Zero is read as not given for both the size and the mode, in line with how the top-level
      // numbers are treated.
      if (t->SizeBytes.value_or(0) != 0) out.push_back(m.Target + " tmpfs-size");
      if (t->Mode.value_or(0) != 0) out.push_back(m.Target + " tmpfs-mode");
    }
  }
  return out;
}

// The settings of network endpoints that the attachments do not carry.
std::vector<std::string> discardedEndpointSettings(const Request& r) {
  // Entries have the form "<network> <setting>", for example "backend MacAddress", so that a
  // request with several networks shows which one is meant.
  std::vector<std::string> out;
  if (!r.NetworkingConfig) return out;
  // Endpoints may come under either of two keys, and both maps are examined in turn. Pointers are
  // used to avoid copying the optionals into the initializer list.
  for (const auto* endpoints : {&r.NetworkingConfig->EndpointsConfig, &r.NetworkingConfig->Networks}) {
    if (!*endpoints) continue;
    // The first dereference reaches the optional and the second the map inside it, which is why
    // the presence check above has to come first.
    for (const auto& [network, e] : **endpoints) {
      // Addresses sit one level deeper than the other settings, and an endpoint without this block
      // skips just these three tests.
      if (const auto& ipam = e.IPAMConfig) {
        if (!empty(ipam->IPv4Address)) out.push_back(network + " IPv4Address");
        if (!empty(ipam->IPv6Address)) out.push_back(network + " IPv6Address");
        if (!empty(ipam->LinkLocalIPs)) out.push_back(network + " LinkLocalIPs");
      }
      if (!empty(e.MacAddress)) out.push_back(network + " MacAddress");
      if (!empty(e.Links)) out.push_back(network + " Links");
      if (!empty(e.DriverOpts)) out.push_back(network + " DriverOpts");
    }
  }
  return out;
}

using Setting = ContainerCreateWarnings::Setting;

// Both function pointers are null here. That works because of() looks at carriedOut before it
// calls isDefault, and any other reader of settings() has to keep to the same order.
constexpr Setting carried(std::string_view key) { return Setting{key, nullptr, true, {}, nullptr}; }

// Columns are key, isDefault, carriedOut, text and value, and the order of the rows is the order
// of the warnings. A row that is not carried out must have a predicate. If its text contains "{}",
// it also needs a value function: without one the text is copied verbatim and the braces reach the
// user. Predicate and value function belong together, because a value function that dereferences
// an optional relies on its predicate returning true when that optional is absent. One body field
// may have two rows, as LogConfig and Mounts do, when its parts are judged separately.
constexpr Setting table[] = {
    // Config
    carried("Config.Hostname"),
    carried("Config.Domainname"),
    carried("Config.User"),
    carried("Config.AttachStdin"),  // the client attaches
    carried("Config.AttachStdout"),
    carried("Config.AttachStderr"),
    carried("Config.ExposedPorts"),
    carried("Config.Tty"),
    carried("Config.OpenStdin"),
    carried("Config.StdinOnce"),
    carried("Config.Env"),
    carried("Config.Cmd"),
    carried("Config.Healthcheck"),
    carried("Config.ArgsEscaped"),  // Windows only
    carried("Config.Image"),
    carried("Config.Volumes"),
    carried("Config.WorkingDir"),
    carried("Config.Entrypoint"),
    carried("Config.NetworkDisabled"),  // no network, as the mode "none"
    {"Config.MacAddress", unset<&ContainerConfig::MacAddress>, false,
     "This server does not support setting a MAC address. MacAddress {} discarded.", text<&ContainerConfig::MacAddress>},
    carried("Config.OnBuild"),  // for images built from the container
    carried("Config.Labels"),
    carried("Config.StopSignal"),
    {"Config.StopTimeout", unset<&ContainerConfig::StopTimeout>, false,
     "This server does not support a stop timeout of the container's own: docker stop waits its default time. "
     "StopTimeout discarded.",
     nullptr},
    carried("Config.Shell"),      // for builds
    carried("Config.PortSpecs"),  // superseded by ExposedPorts

    // HostConfig
    carried("HostConfig.Binds"),
    {"HostConfig.BlkioWeight", unset<&HostConfig::BlkioWeight>, false,
     "This server does not support Block I/O weight. Weight discarded.", nullptr},
    {"HostConfig.BlkioWeightDevice", unset<&HostConfig::BlkioWeightDevice>, false,
     "This server does not support Block I/O weight_device. Weight-device discarded.", nullptr},
    {"HostConfig.BlkioDeviceReadBps", unset<&HostConfig::BlkioDeviceReadBps>, false,
     "This server does not support BPS Block I/O read limit. Block I/O BPS read limit discarded.", nullptr},
    {"HostConfig.BlkioDeviceWriteBps", unset<&HostConfig::BlkioDeviceWriteBps>, false,
     "This server does not support BPS Block I/O write limit. Block I/O BPS write limit discarded.", nullptr},
    {"HostConfig.BlkioDeviceReadIOps", unset<&HostConfig::BlkioDeviceReadIOps>, false,
     "This server does not support IOPS Block read limit. Block I/O IOPS read limit discarded.", nullptr},
    {"HostConfig.BlkioDeviceWriteIOps", unset<&HostConfig::BlkioDeviceWriteIOps>, false,
     "This server does not support IOPS Block write limit. Block I/O IOPS write limit discarded.", nullptr},
    {"HostConfig.MemorySwappiness",
     [](const Request& r) { return hostConfig(r).MemorySwappiness.value_or(-1) == -1; }, false,
     "This server does not support memory swappiness. Memory swappiness discarded.", nullptr},
    carried("HostConfig.NanoCpus"),
    carried("HostConfig.CapAdd"),
    carried("HostConfig.CapDrop"),
    carried("HostConfig.ContainerIDFile"),  // the client writes it
    {"HostConfig.CpuPeriod", unset<&HostConfig::CpuPeriod>, false,
     "This server does not support CPU CFS period. Period discarded.", nullptr},
    {"HostConfig.CpuRealtimePeriod", unset<&HostConfig::CpuRealtimePeriod>, false,
     "This server does not support CPU real-time period. Real-time period discarded.", nullptr},
    {"HostConfig.CpuRealtimeRuntime", unset<&HostConfig::CpuRealtimeRuntime>, false,
     "This server does not support CPU real-time runtime. Real-time runtime discarded.", nullptr},
    {"HostConfig.CpuShares", unset<&HostConfig::CpuShares>, false,
     "This server does not support CPU shares. Shares discarded.", nullptr},
    {"HostConfig.CpuQuota", unset<&HostConfig::CpuQuota>, false,
     "This server does not support CPU CFS quota. Quota discarded.", nullptr},
    carried("HostConfig.CpusetCpus"),  // the host names a controller it lacks
    carried("HostConfig.CpusetMems"),
    {"HostConfig.Devices", unset<&HostConfig::Devices>, false,
     "This server does not support adding devices. Devices discarded: {}.",
     [](const Request& r) {
       // The unset predicate has already ruled out an absent or empty list, so the dereference
       // below has a value and the text names at least one device.
       std::vector<std::string> devices;
       // A device without a container path is shown by its host path alone, "/dev/fuse"; with one
       // it reads "/dev/fuse:/dev/other".
       for (const auto& d : *hostConfig(r).Devices)
         devices.push_back(d.PathInContainer.empty() ? d.PathOnHost : d.PathOnHost + ":" + d.PathInContainer);
       return joined(devices);
     }},
    {"HostConfig.DeviceCgroupRules", unset<&HostConfig::DeviceCgroupRules>, false,
     "This server does not support device cgroup rules. Rules discarded: {}.",
     [](const Request& r) { return joined(*hostConfig(r).DeviceCgroupRules); }},
    {"HostConfig.DeviceRequests", unset<&HostConfig::DeviceRequests>, false,
     "This server does not support device requests (GPUs). Device requests discarded.", nullptr},
    {"HostConfig.DiskQuota", unset<&HostConfig::DiskQuota>, false,
     "This server does not support a disk quota. DiskQuota discarded.", nullptr},
    carried("HostConfig.Dns"),
    carried("HostConfig.DnsOptions"),
    carried("HostConfig.DnsSearch"),
    carried("HostConfig.ExtraHosts"),
    {"HostConfig.GroupAdd", unset<&HostConfig::GroupAdd>, false,
     "This server does not support additional groups. GroupAdd discarded: {}.",
     [](const Request& r) { return joined(*hostConfig(r).GroupAdd); }},
    {"HostConfig.IpcMode", oneOf<&HostConfig::IpcMode, none, privateMode, shareable>, false,
     "This server does not support IPC mode '{}': the container has an IPC namespace of its own. IpcMode discarded.",
     text<&HostConfig::IpcMode>},
    {"HostConfig.Cgroup", unset<&HostConfig::Cgroup>, false,
     "This server does not support the cgroup of another container. Cgroup discarded.", nullptr},
    {"HostConfig.Links", unset<&HostConfig::Links>, false,
     "This server does not support links. Links discarded: {}.",
     [](const Request& r) { return joined(*hostConfig(r).Links); }},
    {"HostConfig.LogConfig", loggedAsDocker, false,
     "This server does not support the log driver '{}': the output is kept for docker logs. Log driver discarded.",
     [](const Request& r) { return hostConfig(r).LogConfig->Type; }},
    {"HostConfig.LogConfig.Config",
     [](const Request& r) { return !hostConfig(r).LogConfig || empty(hostConfig(r).LogConfig->Config); }, false,
     "This server does not support log options. Log options discarded: {}.",
     [](const Request& r) {
       // Only the option names go into the warning, not their values. This row is independent of
       // the driver's row, so an unsupported driver with options produces two warnings.
       std::vector<std::string> keys;
       for (const auto& [key, value] : *hostConfig(r).LogConfig->Config) keys.push_back(key);
       return joined(keys);
     }},
    {"HostConfig.LxcConf", unset<&HostConfig::LxcConf>, false,
     "This server does not support LXC options. LxcConf discarded.", nullptr},
    carried("HostConfig.Memory"),
    carried("HostConfig.MemorySwap"),
    {"HostConfig.MemoryReservation", unset<&HostConfig::MemoryReservation>, false,
     "This server does not support memory soft limit. Reservation discarded.", nullptr},
    {"HostConfig.KernelMemory", unset<&HostConfig::KernelMemory>, false,
     "This server does not support kernel memory limit. Limitation discarded.", nullptr},
    {"HostConfig.NetworkMode", [](const Request& r) { return hostConfig(r).NetworkMode != host; }, false,
     ContainerCreateRules::remappedNetworkMode, text<&HostConfig::NetworkMode>},
    {"HostConfig.OomKillDisable", unset<&HostConfig::OomKillDisable>, false,
     "This server does not support OomKillDisable. OomKillDisable discarded.", nullptr},
    carried("HostConfig.Init"),
    carried("HostConfig.AutoRemove"),
    {"HostConfig.OomScoreAdj", unset<&HostConfig::OomScoreAdj>, false,
     "This server does not support OomScoreAdj. OomScoreAdj discarded.", nullptr},
    carried("HostConfig.PortBindings"),
    {"HostConfig.Privileged", unset<&HostConfig::Privileged>, false,
     "This server carries out privileged mode in part: the container gets every capability, but not the host's "
     "devices, /sys and parts of /proc stay read-only or hidden, and the system calls no container may make stay "
     "refused.",
     nullptr},
    carried("HostConfig.PublishAllPorts"),
    carried("HostConfig.ReadonlyRootfs"),
    carried("HostConfig.RestartPolicy"),
    {"HostConfig.Ulimits", unset<&HostConfig::Ulimits>, false,
     "This server does not support ulimits. Ulimits discarded: {}.",
     [](const Request& r) {
       // Each limit is written as name=soft:hard, so a soft limit of 1024 and a hard one of 2048
       // on nofile read "nofile=1024:2048".
       std::vector<std::string> limits;
       for (const auto& u : *hostConfig(r).Ulimits) limits.push_back(fmt::format("{}={}:{}", u.Name, u.Soft, u.Hard));
       return joined(limits);
     }},
    {"HostConfig.CpuCount", unset<&HostConfig::CpuCount>, false,
     "This server does not support CPU count. Count discarded.", nullptr},
    {"HostConfig.CpuPercent", unset<&HostConfig::CpuPercent>, false,
     "This server does not support CPU percent. Percent discarded.", nullptr},
    {"HostConfig.IOMaximumIOps", unset<&HostConfig::IOMaximumIOps>, false,
     "This server does not support maximum IOPs. IOMaximumIOps discarded.", nullptr},
    {"HostConfig.IOMaximumBandwidth", unset<&HostConfig::IOMaximumBandwidth>, false,
     "This server does not support maximum I/O bandwidth. IOMaximumBandwidth discarded.", nullptr},
    {"HostConfig.VolumesFrom", unset<&HostConfig::VolumesFrom>, false,
     "This server does not support volumes from other containers. VolumesFrom discarded: {}.",
     [](const Request& r) { return joined(*hostConfig(r).VolumesFrom); }},
    carried("HostConfig.Mounts"),
    {"HostConfig.Mounts.Options", [](const Request& r) { return discardedMountOptions(r).empty(); }, false,
     "This server does not support these mount options: {}. Options discarded.",
     [](const Request& r) { return joined(discardedMountOptions(r)); }},
    {"HostConfig.PidMode", unset<&HostConfig::PidMode>, false,
     "This server does not support PID mode '{}': the container has a PID namespace of its own. PidMode discarded.",
     text<&HostConfig::PidMode>},
    {"HostConfig.Isolation", oneOf<&HostConfig::Isolation, none, defaultIsolation>, false,
     "This server does not support isolation '{}'. Isolation discarded.", text<&HostConfig::Isolation>},
    {"HostConfig.SecurityOpt", [](const Request& r) { return discardedSecurityOptions(r).empty(); }, false,
     "This server does not support security options: {}. Security options discarded.",
     [](const Request& r) { return joined(discardedSecurityOptions(r)); }},
    {"HostConfig.StorageOpt", unset<&HostConfig::StorageOpt>, false,
     "This server does not support storage options. StorageOpt discarded.", nullptr},
    {"HostConfig.CgroupParent", unset<&HostConfig::CgroupParent>, false,
     "This server does not support a cgroup parent. CgroupParent discarded.", nullptr},
    {"HostConfig.VolumeDriver", oneOf<&HostConfig::VolumeDriver, none, local>, false,
     "This server does not support the volume driver '{}'. VolumeDriver discarded.", text<&HostConfig::VolumeDriver>},
    carried("HostConfig.ShmSize"),
    carried("HostConfig.PidsLimit"),
    {"HostConfig.Runtime", oneOf<&HostConfig::Runtime, none, runc>, false,
     "This server does not support the runtime '{}'. Runtime discarded.", text<&HostConfig::Runtime>},
    carried("HostConfig.Tmpfs"),
    {"HostConfig.UTSMode", unset<&HostConfig::UTSMode>, false,
     "This server does not support UTS mode '{}': the container has a host name of its own. UTSMode discarded.",
     text<&HostConfig::UTSMode>},
    // No container has a user namespace of its own: "host" is what each gets.
    {"HostConfig.UsernsMode", oneOf<&HostConfig::UsernsMode, none, host>, false,
     "This server does not support user namespace mode '{}'. UsernsMode discarded.", text<&HostConfig::UsernsMode>},
    carried("HostConfig.Sysctls"),
    carried("HostConfig.ConsoleSize"),  // the client sizes the terminal once attached
    {"HostConfig.CgroupnsMode", oneOf<&HostConfig::CgroupnsMode, none, privateMode>, false,
     "This server does not support cgroup namespace mode '{}': the container has a cgroup namespace of its own. "
     "CgroupnsMode discarded.",
     text<&HostConfig::CgroupnsMode>},
    // Absent unless asked for: an empty list is a request too.
    {"HostConfig.MaskedPaths", [](const Request& r) { return !hostConfig(r).MaskedPaths; }, false,
     "This server does not support changing the masked paths. MaskedPaths discarded.", nullptr},
    {"HostConfig.ReadonlyPaths", [](const Request& r) { return !hostConfig(r).ReadonlyPaths; }, false,
     "This server does not support changing the read-only paths. ReadonlyPaths discarded.", nullptr},
    {"HostConfig.Annotations", unset<&HostConfig::Annotations>, false,
     "This server does not support annotations. Annotations discarded.", nullptr},

    // NetworkingConfig: the networks and their aliases are carried out.
    {"NetworkingConfig.EndpointsConfig", [](const Request& r) { return discardedEndpointSettings(r).empty(); }, false,
     "This server does not support these network endpoint settings: {}. Settings discarded.",
     [](const Request& r) { return joined(discardedEndpointSettings(r)); }},
};

}  // namespace

// The span refers to a table with static storage duration, so callers may keep it without copying.
std::span<const ContainerCreateWarnings::Setting> ContainerCreateWarnings::settings() { return table; }

// A body with CpuShares 512 and IpcMode "host" yields two texts: the IpcMode one has 'host' filled
// in, and the CpuShares one is copied as it stands. Their order follows the table, not the body.
std::vector<std::string> ContainerCreateWarnings::of(const Request& request) {
  std::vector<std::string> warnings;
  for (const auto& setting : table) {
    // The order of the two tests matters: carried rows have no predicate, and calling it would go
    // through a null pointer.
    if (setting.carriedOut || setting.isDefault(request)) continue;
    // The format string comes from the table at run time, so the compiler does not check it. A
    // malformed text, or one with more placeholders than the single argument, would throw here
    // when a request first triggers that row.
    warnings.push_back(setting.value ? fmt::format(fmt::runtime(setting.text), setting.value(request))
                                     : std::string(setting.text));
  }
  return warnings;
}

// Each text is looked up in the growing list, so repeats within `more` are dropped as well: {A}
// merged with {A, B, B} gives {A, B}. Texts are compared whole, so the same setting with two
// different values stays as two warnings. Duplicates already in `warnings` are left alone.
void ContainerCreateWarnings::merge(std::vector<std::string>& warnings, const std::vector<std::string>& more) {
  for (const auto& text : more)
    if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.push_back(text);
}

}  // namespace keelbridge
