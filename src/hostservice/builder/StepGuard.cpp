#include "StepGuard.hpp"

#include "Storage.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace builderd {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One line of a mount table: the device, the folder of its file system it shows, where, and
// the file system's type.
struct MountLine {
  std::string device;
  fs::path root, point;
  std::string type;
};

// A mountinfo field: spaces, tabs, newlines and backslashes come as octal escapes.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(std::string(digits), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<MountLine> mountTable(std::string_view text) {
  std::vector<MountLine> lines;
  for (const auto line : pieces(text, '\n')) {
    const auto fields = pieces(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    lines.push_back({std::string(fields[2]), unescaped(fields[3]), unescaped(fields[4]), std::string(*(dash + 1))});
  }
  return lines;
}

bool beneath(const fs::path& path, const fs::path& top) {
  auto p = path.begin();
  for (const auto& step : top) {
    if (step.empty()) continue;
    if (p == path.end() || *p != step) return false;
    ++p;
  }
  return true;
}

// Where `path` (resolved) lies: on which mount, and which folder of that mount's file system.
struct Place {
  const MountLine* mount = nullptr;
  fs::path within;
};

Place placeOf(const fs::path& path, const std::vector<MountLine>& table) {
  Place place;
  std::size_t best = 0;
  for (const auto& line : table) {
    // Of mounts on one point, the last stands above the rest.
    const auto depth = static_cast<std::size_t>(std::distance(line.point.begin(), line.point.end()));
    if (beneath(path, line.point) && (!place.mount || depth >= best)) {
      place.mount = &line;
      best = depth;
    }
  }
  if (!place.mount) return place;
  place.within = place.mount->root;
  auto p = path.begin();
  for (const auto& step : place.mount->point)
    if (!step.empty() && p != path.end()) ++p;
  for (; p != path.end(); ++p)
    if (!p->empty() && *p != "/") place.within /= *p;
  return place;
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// Beyond its build's folders, a step's binds may show the builder's read-only /sys and its
// cgroups, and images buildah mounted for the build (its stages, its bases: overlay mounts).
const char* const kSharedFolders[] = {"/sys", "/sys/fs/cgroup"};
// Mounts a step may make of its own: none shows the builder's files.
const std::set<std::string> kOwnFileSystems{"proc", "tmpfs", "devpts", "mqueue", "sysfs", "cgroup", "cgroup2"};
const char* const kCapabilitySets[] = {"bounding", "effective", "permitted", "inheritable", "ambient"};

std::string whyBind(const json& mount, const fs::path& bundle, const StepPolicy& policy,
                    const std::vector<MountLine>& table) {
  const auto source = mount.value("source", "");
  const auto destination = mount.value("destination", "");
  const auto real = resolved(source);
  if (!real) return "the bind of " + destination + " names " + source + ", which is not there";
  const auto place = placeOf(*real, table);
  if (!place.mount) return "the bind of " + destination + " names " + source + ", which is on no mount";
  if (place.mount->type == "overlay") return "";
  std::vector<std::pair<fs::path, bool>> allowed;  // a folder, and whether only what lies below it
  for (const auto& folder : policy.sources) allowed.emplace_back(folder, false);
  for (const auto& folder : policy.folders) allowed.emplace_back(folder, true);
  allowed.emplace_back(bundle, false);
  for (const char* folder : kSharedFolders) allowed.emplace_back(folder, false);
  for (const auto& [folder, below] : allowed) {
    const auto top = resolved(folder);
    if (!top) continue;
    const auto topPlace = placeOf(*top, table);
    if (topPlace.mount && topPlace.mount->device == place.mount->device && beneath(place.within, topPlace.within) &&
        !(below && place.within == topPlace.within))
      return "";
  }
  return "the bind of " + destination + " shows " + place.within.string() + " of " + place.mount->device +
         ", which is none of its build's";
}

}  // namespace

fs::path stepRunFiles(const fs::path& storage, const std::string& build) { return storage / "tmp" / "builds" / build; }

fs::path cacheMounts(const fs::path& storage) { return storage / "cache-mounts"; }

json StepPolicy::toJson() const {
  auto list = [](const std::vector<fs::path>& paths) {
    json out = json::array();
    for (const auto& p : paths) out.push_back(p.string());
    return out;
  };
  return {{"runFiles", runFiles.string()}, {"sources", list(sources)}, {"folders", list(folders)}, {"network", network}};
}

namespace {

// A file of the builder's image as JSON; `missing` where it is not there or cannot be read, so
// that a step is refused for what it lacks.
json builderFile(const fs::path& path, json missing) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return missing;
  auto j = json::parse(readFile(path), nullptr, false);
  return j.is_discarded() ? missing : j;
}

}  // namespace

StepPolicy StepPolicy::load(const json& j) {
  StepPolicy policy;
  policy.runFiles = j.value("runFiles", "");
  for (const auto& s : j.value("sources", std::vector<std::string>{})) policy.sources.emplace_back(s);
  for (const auto& s : j.value("folders", std::vector<std::string>{})) policy.folders.emplace_back(s);
  policy.network = j.value("network", "");
  policy.capabilities = builderFile(kStepCapabilities, json::array()).get<std::set<std::string>>();
  policy.seccomp = builderFile(kStepSeccomp, json());
  return policy;
}

std::string refusedStep(const json& config, const fs::path& bundle, const StepPolicy& policy, std::string_view mountinfo) {
  if (!config.is_object()) return "its configuration is no object";
  const auto table = mountTable(mountinfo);
  const auto root = config.value("root", json::object()).value("path", "");
  const auto realRoot = resolved(root);
  if (!realRoot || !beneath(*realRoot, bundle)) return "its root " + root + " is not the one buildah made for it";
  if (config.contains("hooks") && !config["hooks"].empty()) return "it names hooks, which would run in the builder";
  const auto annotations = config.value("annotations", json::object());
  for (const auto& [key, _] : annotations.items())
    if (key.starts_with("run.oci.")) return "its annotation " + key + " would change the runtime's ways";
  const auto process = config.value("process", json::object());
  for (const char* set : kCapabilitySets)
    for (const auto& capability : process.value("capabilities", json::object()).value(set, std::vector<std::string>{}))
      if (!policy.capabilities.count(capability)) return "it asks for " + capability + ", which no container has";
  const auto linux = config.value("linux", json::object());
  if (!linux.value("uidMappings", json::array()).empty() || !linux.value("gidMappings", json::array()).empty())
    return "it maps user IDs";
  if (!linux.value("devices", json::array()).empty()) return "it names devices";
  const auto sysctls = linux.value("sysctl", json::object());
  for (const auto& [key, _] : sysctls.items())
    if (!key.starts_with("net.")) return "it sets " + key + ", which is not of its network";
  std::set<std::string> own;
  for (const auto& ns : linux.value("namespaces", json::array())) {
    const auto type = ns.value("type", "");
    const auto path = ns.value("path", "");
    if (type == "user") return "it asks for a user namespace";
    if (type == "network") {
      if (path != policy.network)
        return "it joins the network namespace \"" + path + "\", not its build's \"" + policy.network + "\"";
    } else if (!path.empty()) {
      return "it joins the " + type + " namespace " + path;
    }
    own.insert(type);
  }
  for (const char* type : {"mount", "pid", "ipc", "uts", "network"})
    if (!own.count(type)) return std::string("it has no ") + type + " namespace of its own";
  const auto seccomp = linux.value("seccomp", json());
  if (!seccomp.is_object()) return "it has no seccomp profile";
  if (seccomp.contains("listenerPath")) return "its seccomp profile hands its calls to a listener";
  if (!policy.seccomp.is_object()) return "the builder has no seccomp profile for steps";
  if (seccomp.value("defaultAction", "") != policy.seccomp.value("defaultAction", ""))
    return "its seccomp profile's default is " + seccomp.value("defaultAction", "");
  // Each of the profile's rules without a condition is in the step's, as it is.
  // An argument's zero fields may be left out (the runtime's spec omits them when empty).
  auto rule = [](const json& r) {
    json args = json::array();
    for (const auto& a : r.value("args", json::array()))
      args.push_back(json{{"index", a.value("index", 0u)}, {"value", a.value("value", std::uint64_t{0})},
                          {"valueTwo", a.value("valueTwo", std::uint64_t{0})}, {"op", a.value("op", "")}});
    return json{{"names", r.value("names", json::array())}, {"action", r.value("action", "")},
                {"errnoRet", r.value("errnoRet", json())}, {"args", args}};
  };
  std::set<std::string> given;
  for (const auto& r : seccomp.value("syscalls", json::array())) given.insert(rule(r).dump());
  for (const auto& r : policy.seccomp.value("syscalls", json::array())) {
    if (r.contains("includes") || r.contains("excludes")) continue;
    if (!given.count(rule(r).dump())) return "its seccomp profile lacks the rule for " + r.value("names", json::array()).dump();
  }
  for (const auto& mount : config.value("mounts", json::array())) {
    const auto type = mount.value("type", "");
    const auto options = mount.value("options", std::vector<std::string>{});
    const bool bind = type == "bind" || std::any_of(options.begin(), options.end(), [](const std::string& o) {
                        return o == "bind" || o == "rbind";
                      });
    if (bind) {
      if (auto why = whyBind(mount, bundle, policy, table); !why.empty()) return why;
    } else if (!kOwnFileSystems.count(type)) {
      return "it mounts a file system of type \"" + type + "\" at " + mount.value("destination", "");
    }
  }
  return "";
}

void clearPrivileges(const fs::path& folder) {
  const int top = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    open_how how{};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const auto relative = it->path().lexically_relative(folder).string();
    const long fd = ::syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)))
      ::fchmod(static_cast<int>(fd), st.st_mode & 01777);
    ::fremovexattr(static_cast<int>(fd), "security.capability");
    ::close(static_cast<int>(fd));
  }
  ::close(top);
}

int stepRuntime(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The command: the first word that is no option (nor the value of one of the few global
  // options that take one as the next word).
  std::size_t command = 0;
  while (command < args.size() && args[command].starts_with("-")) {
    const auto& a = args[command];
    command += (a == "--root" || a == "--log" || a == "--log-format" || a == "--log-level") ? 2 : 1;
  }
  const bool starts = command < args.size() && (args[command] == "create" || args[command] == "run");
  if (starts) {
    fs::path bundle = ".";
    for (std::size_t i = command + 1; i < args.size(); ++i) {
      if ((args[i] == "--bundle" || args[i] == "-b") && i + 1 < args.size()) bundle = args[i + 1];
      else if (args[i].starts_with("--bundle=")) bundle = args[i].substr(9);
    }
    std::string why;
    try {
      const auto real = fs::canonical(bundle);
      const auto builds = fs::path(kStorageRoot) / "tmp" / "builds";
      if (!beneath(real, builds) || real == builds) throw std::runtime_error("its bundle is no build's");
      const auto build = real.lexically_relative(builds).begin()->string();
      const auto policy = StepPolicy::load(json::parse(readFile(fs::path(kStepPolicies) / (build + ".json"))));
      if (!beneath(real, policy.runFiles)) throw std::runtime_error("its bundle is not among its build's run files");
      why = refusedStep(json::parse(readFile(real / "config.json")), real, policy, readFile("/proc/self/mountinfo"));
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) {
      std::fprintf(stderr, "builderd: the step is refused: %s\n", why.c_str());
      return 1;
    }
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(command) + 1, "--no-new-keyring");
  }
  std::vector<char*> argvOut{const_cast<char*>(kStepRuntime)};
  for (auto& a : args) argvOut.push_back(a.data());
  argvOut.push_back(nullptr);
  ::execv(kStepRuntime, argvOut.data());
  std::perror("builderd: exec crun");
  return 127;
}

}  // namespace builderd
