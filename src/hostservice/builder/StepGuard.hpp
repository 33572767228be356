#pragma once
// The runtime buildah starts each step with: this program as /usr/bin/crun, which checks the
// step's bundle against what builderd set for the step's build before Debian's crun runs it.
// Every bind the step gets comes from that build's own folders (its context, the cache mounts,
// the files buildah writes for the step in its bundle), the builder's read-only /sys and its
// cgroups, or an image mounted for the build; the step joins that build's network namespace
// and none of the builder's; its capabilities and seccomp profile are a container's; it runs
// no hook. A bundle that asks more is refused with the reason, whatever asked it.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace builderd {

// Where builderd keeps what each build's steps may get (/run is the builder's tmpfs, which no
// step is given), and the runtime the checked steps go on to.
inline constexpr const char* kStepPolicies = "/run/builderd/steps";
inline constexpr const char* kStepRuntime = "/usr/libexec/crun";
// The capabilities and seccomp profile of a step, as the builder's image gives them.
inline constexpr const char* kStepCapabilities = "/usr/share/containers/step-capabilities.json";
inline constexpr const char* kStepSeccomp = "/usr/share/containers/seccomp.json";

// The folder of a build's run files (buildah's TMPDIR: each step's bundle), beneath the storage.
std::filesystem::path stepRunFiles(const std::filesystem::path& storage, const std::string& build);
// The cache mounts' folders, one for each key, shared by every build.
std::filesystem::path cacheMounts(const std::filesystem::path& storage);

struct StepPolicy {
  std::filesystem::path runFiles;
  std::vector<std::filesystem::path> sources;  // folders a bind may show: its context
  std::vector<std::filesystem::path> folders;  // folders a bind may show one below: the caches
  std::string network;                         // the build's step network, "" for one of the step's own
  std::set<std::string> capabilities;
  nlohmann::json seccomp;  // the profile (its "syscalls" without conditions each step keeps)

  nlohmann::json toJson() const;
  // The build's part from `j`; the capabilities and profile from the builder's image.
  static StepPolicy load(const nlohmann::json& j);
};

// Why the step of bundle `bundle` with configuration `config` is refused under `policy`, ""
// when it is not; `mountinfo` is the mount table the step's binds are looked up in.
std::string refusedStep(const nlohmann::json& config, const std::filesystem::path& bundle, const StepPolicy& policy,
                        std::string_view mountinfo);

// Clears the set-user-ID and set-group-ID bits and file capabilities of every file below
// `folder` (a cache mount's, kept on the host's disk and shared by builds), no link followed.
void clearPrivileges(const std::filesystem::path& folder);

// The runtime's main: checks a create or run and goes on to kStepRuntime, with no session
// keyring of the step's own (the builder may not call keyctl).
int stepRuntime(int argc, char** argv);

}  // namespace builderd
