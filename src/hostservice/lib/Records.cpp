// JSON forms of the host service's records.

#include <hostservice/Container.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/Image.hpp>
#include <hostservice/Platform.hpp>

#include <algorithm>
#include <tuple>
#include <type_traits>

namespace hostservice {
namespace {

using json = nlohmann::json;

// Leaves out untouched when the key is missing or null, so the value the record already holds acts
// as the default.
template <class T>
void get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Unlike the plain overload, this one clears out when the key is missing or null. The snapshot
// decoder reuses one optional for several dates and depends on that.
template <class T>
void get(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null())
    out = it->get<T>();
  else
    out.reset();
}

template <class T>
void put(json& j, const char* key, const T& value) {
  j[key] = value;
}

// An empty optional writes no key at all rather than a null.
template <class T>
void put(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// A record's member under its key: a required one must be present when decoding, an optional
// one may be absent; an empty std::optional member is left out when encoding.
template <bool Required, class T, class M>
struct Field {
  // Not owned; the tables below pass string literals, which live as long as the program.
  const char* key;
  M T::*member;
};
// Whether a member is required is part of the type, so decodeField can choose its branch at
// compile time and the tables can be constants.
template <class T, class M>
constexpr Field<false, T, M> field(const char* key, M T::*member) {
  return {key, member};
}
template <class T, class M>
constexpr Field<true, T, M> required(const char* key, M T::*member) {
  return {key, member};
}

// Expands the table into one put per member. It adds to j without clearing it, so that a second
// table can be written into the same object, as Filesystem does for volumes.
template <class T, class Fields>
void encodeInto(json& j, const T& record, const Fields& fields) {
  std::apply([&](const auto&... f) { (put(j, f.key, record.*f.member), ...); }, fields);
}

template <class T, class Fields>
json encode(const T& record, const Fields& fields) {
  // Starts as an empty object because a default json is null: a record whose members are all empty
  // optionals would otherwise encode as null instead of {}.
  json j = json::object();
  encodeInto(j, record, fields);
  return j;
}

template <bool Required, class T, class M>
void decodeField(const json& j, T& record, const Field<Required, T, M>& f) {
  // at() throws when a required key is missing, and a null there goes to the conversion instead of
  // being skipped as get does.
  if constexpr (Required)
    j.at(f.key).get_to(record.*f.member);
  else
    get(j, f.key, record.*f.member);
}

// Reads the members in table order without resetting the record first. An absent plain member
// keeps its former value, so decode into a fresh record to get the defaults; a throw midway leaves
// the earlier members already changed.
template <class T, class Fields>
void decode(const json& j, T& record, const Fields& fields) {
  std::apply([&](const auto&... f) { (decodeField(j, record, f), ...); }, fields);
}

// ---- Equality of encodings: `same(a, b)` is true when a and b encode to the same JSON. Record
// types compare the members their codec writes (a member the codec leaves out cannot differ
// in the encoding); the rest compare as values.

template <class T>
bool same(const T& a, const T& b);

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  // The sizes are compared first because this form of std::equal reads as many elements from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const T& x, const T& y) { return same(x, y); });
}

template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// Walks the same table the encoder uses, so a member added to a table is written, read and
// compared without further change. The fold stops at the first difference.
template <class T, class Fields>
bool sameFields(const T& a, const T& b, const Fields& fields) {
  return std::apply([&](const auto&... f) { return (same(a.*f.member, b.*f.member) && ...); }, fields);
}

// Time travels as whole milliseconds since the clock's epoch; anything finer is cut off.
std::int64_t toMillis(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Timestamp fromMillis(std::int64_t ms) { return Timestamp(std::chrono::milliseconds(ms)); }

}  // namespace

// ---- Processes

void to_json(json& j, const ProcessUser& u) {
  // A user takes one of two shapes: {"raw":{"userString":"web"}} when a name is set, or
  // {"id":{"uid":1000,"gid":1000}}. With a name, uid and gid are not written.
  if (u.name)
    j = json{{"raw", {{"userString", *u.name}}}};
  else
    j = json{{"id", {{"uid", u.uid}, {"gid", u.gid}}}};
}
void from_json(const json& j, ProcessUser& u) {
  // "raw" wins if both shapes are present. With neither, u stays as it was.
  if (auto raw = j.find("raw"); raw != j.end()) {
    u.name = raw->at("userString").get<std::string>();
  } else if (auto id = j.find("id"); id != j.end()) {
    // A name left over from before would take precedence over the numbers when the user is encoded
    // again.
    u.name.reset();
    // A uid or gid missing from the "id" object reads as 0.
    u.uid = id->value("uid", 0u);
    u.gid = id->value("gid", 0u);
  }
}

constexpr auto kRlimitFields =
    std::tuple{required("limit", &Rlimit::limit), field("soft", &Rlimit::soft), field("hard", &Rlimit::hard)};
// nlohmann::json finds these function pairs by argument-dependent lookup, so they stand in the
// records' own namespace and not in the unnamed one. Nested records, such as the rlimits of a
// process, convert through their own pair.
void to_json(json& j, const Rlimit& r) { j = encode(r, kRlimitFields); }
void from_json(const json& j, Rlimit& r) { decode(j, r, kRlimitFields); }

constexpr auto kProcessFields = std::tuple{
    required("executable", &ProcessConfiguration::executable),
    field("arguments", &ProcessConfiguration::arguments),
    field("environment", &ProcessConfiguration::environment),
    field("workingDirectory", &ProcessConfiguration::workingDirectory),
    field("terminal", &ProcessConfiguration::terminal),
    field("user", &ProcessConfiguration::user),
    field("supplementalGroups", &ProcessConfiguration::supplementalGroups),
    field("rlimits", &ProcessConfiguration::rlimits)};
// The standard-input flags are written only when set, so records without them read and encode
// as before.
void to_json(json& j, const ProcessConfiguration& p) {
  j = encode(p, kProcessFields);
  if (p.openStdin) j["openStdin"] = true;
  if (p.stdinOnce) j["stdinOnce"] = true;
}
void from_json(const json& j, ProcessConfiguration& p) {
  decode(j, p, kProcessFields);
  // value() assigns false when the key is absent, so these two flags are reset on every decode,
  // whereas an absent plain member of the table keeps what p held.
  p.openStdin = j.value("openStdin", false);
  p.stdinOnce = j.value("stdinOnce", false);
}

// ---- Container configuration

constexpr auto kAttachmentOptionsFields = std::tuple{
    field("hostname", &AttachmentOptions::hostname), field("macAddress", &AttachmentOptions::macAddress),
    field("mtu", &AttachmentOptions::mtu), field("aliases", &AttachmentOptions::aliases)};
void to_json(json& j, const AttachmentConfiguration& a) {
  // "options" is always written, as {} when nothing in it has a value to write.
  j = json{{"network", a.network}, {"options", encode(a.options, kAttachmentOptionsFields)}};
}
void from_json(const json& j, AttachmentConfiguration& a) {
  j.at("network").get_to(a.network);
  // "network" must be present, but a record without "options" is accepted and leaves a.options as
  // it was.
  if (auto o = j.find("options"); o != j.end()) decode(*o, a.options, kAttachmentOptionsFields);
}

constexpr auto kDNSFields = std::tuple{
    field("nameservers", &DNSConfiguration::nameservers), field("domain", &DNSConfiguration::domain),
    field("searchDomains", &DNSConfiguration::searchDomains), field("options", &DNSConfiguration::options)};
void to_json(json& j, const DNSConfiguration& d) { j = encode(d, kDNSFields); }
void from_json(const json& j, DNSConfiguration& d) { decode(j, d, kDNSFields); }

// The two ports must be present; the other members fall back to what the record already holds.
constexpr auto kPublishPortFields = std::tuple{
    field("hostAddress", &PublishPort::hostAddress), required("hostPort", &PublishPort::hostPort),
    required("containerPort", &PublishPort::containerPort), field("proto", &PublishPort::proto),
    field("count", &PublishPort::count)};
void to_json(json& j, const PublishPort& p) { j = encode(p, kPublishPortFields); }
void from_json(const json& j, PublishPort& p) { decode(j, p, kPublishPortFields); }

// Accepts both spellings: the mount parsers store "ro", but options decoded from JSON are taken as
// they come.
bool Filesystem::isReadOnly() const {
  for (const auto& o : options)
    if (o == "ro" || o == "readonly") return true;
  return false;
}

// Volumes carry four more members.
constexpr auto kFilesystemFields =
    std::tuple{required("type", &Filesystem::type), field("source", &Filesystem::source),
               required("destination", &Filesystem::destination), field("options", &Filesystem::options)};
constexpr auto kVolumeFields = std::tuple{field("name", &Filesystem::name), field("format", &Filesystem::format),
                                          field("cache", &Filesystem::cache), field("sync", &Filesystem::sync)};
void to_json(json& j, const Filesystem& f) {
  j = encode(f, kFilesystemFields);
  // Adds the volume members to the object just built, at the same level as the others.
  if (f.isVolume()) encodeInto(j, f, kVolumeFields);
}
void from_json(const json& j, Filesystem& f) {
  decode(j, f, kFilesystemFields);
  // Read without asking isVolume(): a mount of another type simply lacks these keys, which field()
  // allows.
  decode(j, f, kVolumeFields);
}

// No key is required here, so {} decodes without error.
constexpr auto kResourcesFields = std::tuple{
    field("cpus", &Resources::cpus),
    field("memoryInBytes", &Resources::memoryInBytes),
    field("nanoCpus", &Resources::nanoCpus),
    field("memoryLimitInBytes", &Resources::memoryLimitInBytes),
    field("memorySwapInBytes", &Resources::memorySwapInBytes),
    field("pidsLimit", &Resources::pidsLimit),
    field("cpusetCpus", &Resources::cpusetCpus),
    field("cpusetMems", &Resources::cpusetMems)};
void to_json(json& j, const Resources& r) { j = encode(r, kResourcesFields); }
void from_json(const json& j, Resources& r) { decode(j, r, kResourcesFields); }

constexpr auto kImageDescriptionFields =
    std::tuple{field("reference", &ImageDescription::reference), field("descriptor", &ImageDescription::descriptor)};
void to_json(json& j, const ImageDescription& d) { j = encode(d, kImageDescriptionFields); }
void from_json(const json& j, ImageDescription& d) { decode(j, d, kImageDescriptionFields); }

// This one table drives writing, reading and comparing. A new member belongs here, and as field()
// rather than required(), or stored records that lack the key would no longer decode.
constexpr auto kContainerFields = std::tuple{
    required("id", &ContainerConfiguration::id),
    field("image", &ContainerConfiguration::image),
    required("initProcess", &ContainerConfiguration::initProcess),
    field("platform", &ContainerConfiguration::platform),
    field("stopSignal", &ContainerConfiguration::stopSignal),
    field("shmSize", &ContainerConfiguration::shmSize),
    field("capAdd", &ContainerConfiguration::capAdd),
    field("capDrop", &ContainerConfiguration::capDrop),
    field("readOnly", &ContainerConfiguration::readOnly),
    field("useInit", &ContainerConfiguration::useInit),
    field("sysctls", &ContainerConfiguration::sysctls),
    field("rosetta", &ContainerConfiguration::rosetta),
    field("networks", &ContainerConfiguration::networks),
    field("publishedPorts", &ContainerConfiguration::publishedPorts),
    field("dns", &ContainerConfiguration::dns),
    field("labels", &ContainerConfiguration::labels),
    field("mounts", &ContainerConfiguration::mounts),
    field("resources", &ContainerConfiguration::resources),
    field("hostname", &ContainerConfiguration::hostname),
    field("userNamespace", &ContainerConfiguration::userNamespace)};
void to_json(json& j, const ContainerConfiguration& c) { j = encode(c, kContainerFields); }
void from_json(const json& j, ContainerConfiguration& c) { decode(j, c, kContainerFields); }

constexpr auto kCreateOptionsFields = std::tuple{field("autoRemove", &ContainerCreateOptions::autoRemove),
                                                 field("rootFsOverride", &ContainerCreateOptions::rootFsOverride)};
void to_json(json& j, const ContainerCreateOptions& o) { j = encode(o, kCreateOptionsFields); }
void from_json(const json& j, ContainerCreateOptions& o) { decode(j, o, kCreateOptionsFields); }

// The snapshot decoder below matches these same words, so a new status needs a change in both
// places; otherwise it reads back as unknown.
std::string_view statusName(RuntimeStatus status) {
  switch (status) {
    case RuntimeStatus::unknown: return "unknown";
    case RuntimeStatus::stopped: return "stopped";
    case RuntimeStatus::running: return "running";
    case RuntimeStatus::stopping: return "stopping";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

constexpr auto kAttachmentFields = std::tuple{
    required("network", &Attachment::network), field("hostname", &Attachment::hostname),
    field("ipv4Address", &Attachment::ipv4Address),  field("ipv4Gateway", &Attachment::ipv4Gateway),
    field("ipv6Address", &Attachment::ipv6Address),  field("macAddress", &Attachment::macAddress)};
void to_json(json& j, const Attachment& a) { j = encode(a, kAttachmentFields); }
void from_json(const json& j, Attachment& a) { decode(j, a, kAttachmentFields); }

// Written by hand rather than from a table because the status becomes a word and the dates become
// milliseconds. Absent optionals get no key, and oomKilled appears only when it is set. A member
// added here must be added to from_json and sameEncoding as well.
void to_json(json& j, const ContainerSnapshot& s) {
  j = json{{"configuration", s.configuration}, {"status", statusName(s.status)}, {"networks", s.networks},
           {"autoRemove", s.autoRemove}};
  if (s.startedDate) j["startedDate"] = toMillis(*s.startedDate);
  if (s.createdDate) j["createdDate"] = toMillis(*s.createdDate);
  if (s.lastExitStatus) j["lastExitStatus"] = *s.lastExitStatus;
  if (s.finishedDate) j["finishedDate"] = toMillis(*s.finishedDate);
  if (s.oomKilled) j["oomKilled"] = true;
  if (s.filesystemError) j["filesystemError"] = *s.filesystemError;
  if (s.deadReason) j["deadReason"] = *s.deadReason;
}
void from_json(const json& j, ContainerSnapshot& s) {
  // The configuration is the one key a snapshot cannot do without; at() throws if it is missing.
  j.at("configuration").get_to(s.configuration);
  auto status = j.value("status", "unknown");
  // A word not listed here becomes unknown instead of failing the whole record.
  s.status = status == "running"    ? RuntimeStatus::running
             : status == "stopped"  ? RuntimeStatus::stopped
             : status == "stopping" ? RuntimeStatus::stopping
                                    : RuntimeStatus::unknown;
  get(j, "networks", s.networks);
  get(j, "autoRemove", s.autoRemove);
  // Shared by the three dates below. Each get either fills it or clears it, so a record with
  // "startedDate" but no "createdDate" does not carry the first date over into the second.
  std::optional<std::int64_t> ms;
  get(j, "startedDate", ms);
  s.startedDate = ms ? std::optional(fromMillis(*ms)) : std::nullopt;
  get(j, "createdDate", ms);
  s.createdDate = ms ? std::optional(fromMillis(*ms)) : std::nullopt;
  get(j, "lastExitStatus", s.lastExitStatus);
  get(j, "finishedDate", ms);
  s.finishedDate = ms ? std::optional(fromMillis(*ms)) : std::nullopt;
  get(j, "oomKilled", s.oomKilled);
  get(j, "filesystemError", s.filesystemError);
  get(j, "deadReason", s.deadReason);
}

namespace {

// Follows to_json: once a name is set the ids are not written, so two users named "web" with uids
// 1 and 2 count as the same.
bool sameRecord(const ProcessUser& a, const ProcessUser& b) {
  return a.name == b.name && (a.name || (a.uid == b.uid && a.gid == b.gid));
}
bool sameRecord(const AttachmentConfiguration& a, const AttachmentConfiguration& b) {
  return a.network == b.network && sameFields(a.options, b.options, kAttachmentOptionsFields);
}
// The volume members are compared for every mount type, although to_json writes them for volumes
// only; this errs towards reporting a difference.
bool sameRecord(const Filesystem& a, const Filesystem& b) {
  return sameFields(a, b, kFilesystemFields) && sameFields(a, b, kVolumeFields);
}
// No field table here describes Platform, so its members are listed by hand; one added to its JSON
// form has to be added here too.
bool sameRecord(const Platform& a, const Platform& b) {
  return a.os == b.os && a.architecture == b.architecture && a.variant == b.variant && a.osVersion == b.osVersion &&
         a.osFeatures == b.osFeatures;
}
bool sameRecord(const Rlimit& a, const Rlimit& b) { return sameFields(a, b, kRlimitFields); }
bool sameRecord(const ProcessConfiguration& a, const ProcessConfiguration& b) {
  // The two standard-input flags are not in the table, since to_json writes them separately, and
  // need their own comparison.
  return sameFields(a, b, kProcessFields) && a.openStdin == b.openStdin && a.stdinOnce == b.stdinOnce;
}
bool sameRecord(const DNSConfiguration& a, const DNSConfiguration& b) { return sameFields(a, b, kDNSFields); }
bool sameRecord(const PublishPort& a, const PublishPort& b) { return sameFields(a, b, kPublishPortFields); }
bool sameRecord(const Resources& a, const Resources& b) { return sameFields(a, b, kResourcesFields); }
bool sameRecord(const ImageDescription& a, const ImageDescription& b) {
  return sameFields(a, b, kImageDescriptionFields);
}
// Goes through the whole tree: each member passes through same, which finds the sameRecord of
// nested types such as the process, mounts and networks.
bool sameRecord(const ContainerConfiguration& a, const ContainerConfiguration& b) {
  return sameFields(a, b, kContainerFields);
}
bool sameRecord(const Attachment& a, const Attachment& b) { return sameFields(a, b, kAttachmentFields); }

// JSON's own == takes 1 and 1.0 (or 0.0 and -0.0) for equal; their texts differ.
bool sameJson(const json& a, const json& b) {
  // type() separates the integer 1 from the float 1.0. Equal sizes are needed before both
  // containers can be walked side by side.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // Objects keep their keys sorted, so equal objects yield the same keys at the same steps
    // whatever order they were filled in.
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other)
      if (it.key() != other.key() || !sameJson(*it, *other)) return false;
    return true;
  }
  if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), sameJson);
  // Comparing the printed text keeps 0.0 and -0.0 apart, and makes two NaN values equal because
  // both print as null.
  if (a.is_number_float()) return a.dump() == b.dump();
  return a == b;
}

// Chooses the comparison at compile time: JSON values by sameJson, types with a sameRecord
// overload by that, the rest by ==. This definition must stay below all sameRecord overloads,
// because argument-dependent lookup does not reach into the unnamed namespace; one declared
// further down would be passed over.
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, json>)
    return sameJson(a, b);
  else if constexpr (requires { sameRecord(a, b); })
    return sameRecord(a, b);
  else
    return a == b;
}

}  // namespace

// Tells whether two snapshots would give the same JSON without building either. It must cover
// every member the snapshot's to_json writes: with one left out, a caller that skips encoding on
// true would keep an outdated result.
bool sameEncoding(const ContainerSnapshot& a, const ContainerSnapshot& b) {
  return same(a.configuration, b.configuration) && a.status == b.status && same(a.networks, b.networks) &&
         a.autoRemove == b.autoRemove && a.startedDate == b.startedDate && a.createdDate == b.createdDate &&
         a.lastExitStatus == b.lastExitStatus && a.finishedDate == b.finishedDate &&
         a.oomKilled == b.oomKilled && a.filesystemError == b.filesystemError && a.deadReason == b.deadReason;
}

// Neither key is required, so a stop request may send {} and leave the members as they were
// initialised, or empty if optional.
constexpr auto kStopOptionsFields = std::tuple{field("timeoutInSeconds", &ContainerStopOptions::timeoutInSeconds),
                                               field("signal", &ContainerStopOptions::signal)};
void to_json(json& j, const ContainerStopOptions& o) { j = encode(o, kStopOptionsFields); }
void from_json(const json& j, ContainerStopOptions& o) { decode(j, o, kStopOptionsFields); }

// No counter is required when reading. One held as an empty optional is left out, so a reader can
// tell "not measured" from zero.
constexpr auto kStatsFields = std::tuple{
    field("id", &ContainerStats::id),
    field("memoryUsageBytes", &ContainerStats::memoryUsageBytes),
    field("memoryLimitBytes", &ContainerStats::memoryLimitBytes),
    field("cpuUsageUsec", &ContainerStats::cpuUsageUsec),
    field("networkRxBytes", &ContainerStats::networkRxBytes),
    field("networkTxBytes", &ContainerStats::networkTxBytes),
    field("blockReadBytes", &ContainerStats::blockReadBytes),
    field("blockWriteBytes", &ContainerStats::blockWriteBytes),
    field("numProcesses", &ContainerStats::numProcesses)};
void to_json(json& j, const ContainerStats& s) { j = encode(s, kStatsFields); }
void from_json(const json& j, ContainerStats& s) { decode(j, s, kStatsFields); }

// Both keys are required: a size with only one dimension is refused by at() rather than filled in.
constexpr auto kTerminalSizeFields =
    std::tuple{required("rows", &TerminalSize::rows), required("columns", &TerminalSize::columns)};
void to_json(json& j, const TerminalSize& t) { j = encode(t, kTerminalSizeFields); }
void from_json(const json& j, TerminalSize& t) { decode(j, t, kTerminalSizeFields); }

constexpr auto kKernelFields = std::tuple{field("path", &Kernel::path), field("platform", &Kernel::platform),
                                          field("commandLine", &Kernel::commandLine)};
void to_json(json& j, const Kernel& k) { j = encode(k, kKernelFields); }
void from_json(const json& j, Kernel& k) { decode(j, k, kKernelFields); }

// ---- Images

constexpr auto kImageRecordFields =
    std::tuple{required("reference", &ImageRecord::reference), field("descriptor", &ImageRecord::descriptor)};
void to_json(json& j, const ImageRecord& r) { j = encode(r, kImageRecordFields); }
void from_json(const json& j, ImageRecord& r) { decode(j, r, kImageRecordFields); }

// "cache" and "sync" go out here whatever the type, whereas Filesystem writes its own only for
// volumes.
constexpr auto kSnapshotInfoFields = std::tuple{
    field("type", &SnapshotInfo::type),       field("format", &SnapshotInfo::format),
    field("source", &SnapshotInfo::source),   field("destination", &SnapshotInfo::destination),
    field("options", &SnapshotInfo::options), field("cache", &SnapshotInfo::cache),
    field("sync", &SnapshotInfo::sync)};
void to_json(json& j, const SnapshotInfo& s) { j = encode(s, kSnapshotInfoFields); }
void from_json(const json& j, SnapshotInfo& s) { decode(j, s, kSnapshotInfoFields); }

constexpr auto kDiskUsageFields = std::tuple{
    field("totalCount", &ImageDiskUsage::totalCount), field("activeCount", &ImageDiskUsage::activeCount),
    field("totalSize", &ImageDiskUsage::totalSize), field("reclaimableSize", &ImageDiskUsage::reclaimableSize)};
void to_json(json& j, const ImageDiskUsage& d) { j = encode(d, kDiskUsageFields); }
void from_json(const json& j, ImageDiskUsage& d) { decode(j, d, kDiskUsageFields); }

// Only "event" must be present; an event that carries no value or text still decodes.
constexpr auto kProgressEventFields =
    std::tuple{required("event", &ProgressEvent::event), field("value", &ProgressEvent::value),
               field("text", &ProgressEvent::text)};
void to_json(json& j, const ProgressEvent& e) { j = encode(e, kProgressEventFields); }
void from_json(const json& j, ProgressEvent& e) { decode(j, e, kProgressEventFields); }

}  // namespace hostservice
