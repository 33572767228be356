// JSON forms of the host service's records.

#include <hostservice/Container.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/Image.hpp>
#include <hostservice/Platform.hpp>


namespace hostservice {
namespace {

using json = nlohmann::json;

template <class T>
void get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <class T>
void get(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null())
    out = it->get<T>();
  else
    out.reset();
}

template <class T>
void put(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

std::int64_t toMillis(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Timestamp fromMillis(std::int64_t ms) { return Timestamp(std::chrono::milliseconds(ms)); }

}  // namespace

// ---- Processes

void to_json(json& j, const ProcessUser& u) {
  if (u.name)
    j = json{{"raw", {{"userString", *u.name}}}};
  else
    j = json{{"id", {{"uid", u.uid}, {"gid", u.gid}}}};
}
void from_json(const json& j, ProcessUser& u) {
  if (auto raw = j.find("raw"); raw != j.end()) {
    u.name = raw->at("userString").get<std::string>();
  } else if (auto id = j.find("id"); id != j.end()) {
    u.name.reset();
    u.uid = id->value("uid", 0u);
    u.gid = id->value("gid", 0u);
  }
}

void to_json(json& j, const Rlimit& r) { j = json{{"limit", r.limit}, {"soft", r.soft}, {"hard", r.hard}}; }
void from_json(const json& j, Rlimit& r) {
  j.at("limit").get_to(r.limit);
  get(j, "soft", r.soft);
  get(j, "hard", r.hard);
}

void to_json(json& j, const ProcessConfiguration& p) {
  j = json{{"executable", p.executable},     {"arguments", p.arguments},
           {"environment", p.environment},   {"workingDirectory", p.workingDirectory},
           {"terminal", p.terminal},         {"user", p.user},
           {"supplementalGroups", p.supplementalGroups}, {"rlimits", p.rlimits}};
}
void from_json(const json& j, ProcessConfiguration& p) {
  j.at("executable").get_to(p.executable);
  get(j, "arguments", p.arguments);
  get(j, "environment", p.environment);
  get(j, "workingDirectory", p.workingDirectory);
  get(j, "terminal", p.terminal);
  get(j, "user", p.user);
  get(j, "supplementalGroups", p.supplementalGroups);
  get(j, "rlimits", p.rlimits);
}

// ---- Container configuration

void to_json(json& j, const AttachmentConfiguration& a) {
  json options{{"hostname", a.options.hostname}, {"aliases", a.options.aliases}};
  put(options, "macAddress", a.options.macAddress);
  put(options, "mtu", a.options.mtu);
  j = json{{"network", a.network}, {"options", options}};
}
void from_json(const json& j, AttachmentConfiguration& a) {
  j.at("network").get_to(a.network);
  if (auto o = j.find("options"); o != j.end()) {
    get(*o, "hostname", a.options.hostname);
    get(*o, "macAddress", a.options.macAddress);
    get(*o, "mtu", a.options.mtu);
    get(*o, "aliases", a.options.aliases);
  }
}

void to_json(json& j, const DNSConfiguration& d) {
  j = json{{"nameservers", d.nameservers}, {"searchDomains", d.searchDomains}, {"options", d.options}};
  put(j, "domain", d.domain);
}
void from_json(const json& j, DNSConfiguration& d) {
  get(j, "nameservers", d.nameservers);
  get(j, "domain", d.domain);
  get(j, "searchDomains", d.searchDomains);
  get(j, "options", d.options);
}

void to_json(json& j, const PublishPort& p) {
  j = json{{"hostAddress", p.hostAddress}, {"hostPort", p.hostPort}, {"containerPort", p.containerPort},
           {"proto", p.proto}, {"count", p.count}};
}
void from_json(const json& j, PublishPort& p) {
  get(j, "hostAddress", p.hostAddress);
  j.at("hostPort").get_to(p.hostPort);
  j.at("containerPort").get_to(p.containerPort);
  get(j, "proto", p.proto);
  get(j, "count", p.count);
}

bool Filesystem::isReadOnly() const {
  for (const auto& o : options)
    if (o == "ro" || o == "readonly") return true;
  return false;
}

void to_json(json& j, const Filesystem& f) {
  j = json{{"type", f.type}, {"source", f.source}, {"destination", f.destination}, {"options", f.options}};
  if (f.isVolume()) {
    j["name"] = f.name;
    j["format"] = f.format;
    j["cache"] = f.cache;
    j["sync"] = f.sync;
  }
}
void from_json(const json& j, Filesystem& f) {
  j.at("type").get_to(f.type);
  get(j, "source", f.source);
  j.at("destination").get_to(f.destination);
  get(j, "options", f.options);
  get(j, "name", f.name);
  get(j, "format", f.format);
  get(j, "cache", f.cache);
  get(j, "sync", f.sync);
}

void to_json(json& j, const Resources& r) { j = json{{"cpus", r.cpus}, {"memoryInBytes", r.memoryInBytes}}; }
void from_json(const json& j, Resources& r) {
  get(j, "cpus", r.cpus);
  get(j, "memoryInBytes", r.memoryInBytes);
}

void to_json(json& j, const ImageDescription& d) { j = json{{"reference", d.reference}, {"descriptor", d.descriptor}}; }
void from_json(const json& j, ImageDescription& d) {
  get(j, "reference", d.reference);
  get(j, "descriptor", d.descriptor);
}

void to_json(json& j, const ContainerConfiguration& c) {
  j = json{{"id", c.id},
           {"image", c.image},
           {"initProcess", c.initProcess},
           {"platform", c.platform},
           {"shmSize", c.shmSize},
           {"capAdd", c.capAdd},
           {"capDrop", c.capDrop},
           {"readOnly", c.readOnly},
           {"useInit", c.useInit},
           {"sysctls", c.sysctls},
           {"rosetta", c.rosetta},
           {"networks", c.networks},
           {"publishedPorts", c.publishedPorts},
           {"labels", c.labels},
           {"mounts", c.mounts},
           {"resources", c.resources}};
  put(j, "stopSignal", c.stopSignal);
  put(j, "dns", c.dns);
  put(j, "hostname", c.hostname);
}
void from_json(const json& j, ContainerConfiguration& c) {
  j.at("id").get_to(c.id);
  get(j, "image", c.image);
  j.at("initProcess").get_to(c.initProcess);
  get(j, "platform", c.platform);
  get(j, "stopSignal", c.stopSignal);
  get(j, "shmSize", c.shmSize);
  get(j, "capAdd", c.capAdd);
  get(j, "capDrop", c.capDrop);
  get(j, "readOnly", c.readOnly);
  get(j, "useInit", c.useInit);
  get(j, "sysctls", c.sysctls);
  get(j, "rosetta", c.rosetta);
  get(j, "networks", c.networks);
  get(j, "publishedPorts", c.publishedPorts);
  get(j, "dns", c.dns);
  get(j, "labels", c.labels);
  get(j, "mounts", c.mounts);
  get(j, "resources", c.resources);
  get(j, "hostname", c.hostname);
}

void to_json(json& j, const ContainerCreateOptions& o) {
  j = json{{"autoRemove", o.autoRemove}};
  put(j, "rootFsOverride", o.rootFsOverride);
}
void from_json(const json& j, ContainerCreateOptions& o) {
  get(j, "autoRemove", o.autoRemove);
  get(j, "rootFsOverride", o.rootFsOverride);
}

std::string_view statusName(RuntimeStatus status) {
  switch (status) {
    case RuntimeStatus::unknown: return "unknown";
    case RuntimeStatus::stopped: return "stopped";
    case RuntimeStatus::running: return "running";
    case RuntimeStatus::stopping: return "stopping";
  }
  return "unknown";
}

void to_json(json& j, const Attachment& a) {
  j = json{{"network", a.network}, {"hostname", a.hostname}, {"ipv4Address", a.ipv4Address},
           {"ipv4Gateway", a.ipv4Gateway}};
  put(j, "ipv6Address", a.ipv6Address);
  put(j, "macAddress", a.macAddress);
}
void from_json(const json& j, Attachment& a) {
  j.at("network").get_to(a.network);
  get(j, "hostname", a.hostname);
  get(j, "ipv4Address", a.ipv4Address);
  get(j, "ipv4Gateway", a.ipv4Gateway);
  get(j, "ipv6Address", a.ipv6Address);
  get(j, "macAddress", a.macAddress);
}

void to_json(json& j, const ContainerSnapshot& s) {
  j = json{{"configuration", s.configuration}, {"status", statusName(s.status)}, {"networks", s.networks},
           {"autoRemove", s.autoRemove}};
  if (s.startedDate) j["startedDate"] = toMillis(*s.startedDate);
  if (s.createdDate) j["createdDate"] = toMillis(*s.createdDate);
}
void from_json(const json& j, ContainerSnapshot& s) {
  j.at("configuration").get_to(s.configuration);
  auto status = j.value("status", "unknown");
  s.status = status == "running"    ? RuntimeStatus::running
             : status == "stopped"  ? RuntimeStatus::stopped
             : status == "stopping" ? RuntimeStatus::stopping
                                    : RuntimeStatus::unknown;
  get(j, "networks", s.networks);
  get(j, "autoRemove", s.autoRemove);
  std::optional<std::int64_t> ms;
  get(j, "startedDate", ms);
  s.startedDate = ms ? std::optional(fromMillis(*ms)) : std::nullopt;
  get(j, "createdDate", ms);
  s.createdDate = ms ? std::optional(fromMillis(*ms)) : std::nullopt;
}

void to_json(json& j, const ContainerStopOptions& o) {
  j = json{{"timeoutInSeconds", o.timeoutInSeconds}, {"signal", o.signal}};
}
void from_json(const json& j, ContainerStopOptions& o) {
  get(j, "timeoutInSeconds", o.timeoutInSeconds);
  get(j, "signal", o.signal);
}

void to_json(json& j, const ContainerStats& s) {
  j = json{{"id", s.id}};
  put(j, "memoryUsageBytes", s.memoryUsageBytes);
  put(j, "memoryLimitBytes", s.memoryLimitBytes);
  put(j, "cpuUsageUsec", s.cpuUsageUsec);
  put(j, "networkRxBytes", s.networkRxBytes);
  put(j, "networkTxBytes", s.networkTxBytes);
  put(j, "blockReadBytes", s.blockReadBytes);
  put(j, "blockWriteBytes", s.blockWriteBytes);
  put(j, "numProcesses", s.numProcesses);
}
void from_json(const json& j, ContainerStats& s) {
  get(j, "id", s.id);
  get(j, "memoryUsageBytes", s.memoryUsageBytes);
  get(j, "memoryLimitBytes", s.memoryLimitBytes);
  get(j, "cpuUsageUsec", s.cpuUsageUsec);
  get(j, "networkRxBytes", s.networkRxBytes);
  get(j, "networkTxBytes", s.networkTxBytes);
  get(j, "blockReadBytes", s.blockReadBytes);
  get(j, "blockWriteBytes", s.blockWriteBytes);
  get(j, "numProcesses", s.numProcesses);
}

void to_json(json& j, const TerminalSize& t) { j = json{{"rows", t.rows}, {"columns", t.columns}}; }
void from_json(const json& j, TerminalSize& t) {
  j.at("rows").get_to(t.rows);
  j.at("columns").get_to(t.columns);
}

void to_json(json& j, const Kernel& k) {
  j = json{{"path", k.path}, {"platform", k.platform}, {"commandLine", k.commandLine}};
}
void from_json(const json& j, Kernel& k) {
  get(j, "path", k.path);
  get(j, "platform", k.platform);
  get(j, "commandLine", k.commandLine);
}

// ---- Images

void to_json(json& j, const ImageRecord& r) { j = json{{"reference", r.reference}, {"descriptor", r.descriptor}}; }
void from_json(const json& j, ImageRecord& r) {
  j.at("reference").get_to(r.reference);
  get(j, "descriptor", r.descriptor);
}

void to_json(json& j, const SnapshotInfo& s) {
  j = json{{"type", s.type},       {"format", s.format}, {"source", s.source}, {"destination", s.destination},
           {"options", s.options}, {"cache", s.cache},   {"sync", s.sync}};
}
void from_json(const json& j, SnapshotInfo& s) {
  get(j, "type", s.type);
  get(j, "format", s.format);
  get(j, "source", s.source);
  get(j, "destination", s.destination);
  get(j, "options", s.options);
  get(j, "cache", s.cache);
  get(j, "sync", s.sync);
}

void to_json(json& j, const ImageDiskUsage& d) {
  j = json{{"totalCount", d.totalCount}, {"activeCount", d.activeCount}, {"totalSize", d.totalSize},
           {"reclaimableSize", d.reclaimableSize}};
}
void from_json(const json& j, ImageDiskUsage& d) {
  get(j, "totalCount", d.totalCount);
  get(j, "activeCount", d.activeCount);
  get(j, "totalSize", d.totalSize);
  get(j, "reclaimableSize", d.reclaimableSize);
}

void to_json(json& j, const ProgressEvent& e) { j = json{{"event", e.event}, {"value", e.value}}; }
void from_json(const json& j, ProgressEvent& e) {
  j.at("event").get_to(e.event);
  get(j, "value", e.value);
}

}  // namespace hostservice
