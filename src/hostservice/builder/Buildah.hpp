#pragma once
// Runs of buildah, each a child process with the storage's configuration.

#include <functional>
#include <string>
#include <vector>

namespace builderd {

inline constexpr const char* kBuildah = "/usr/bin/buildah";

struct BuildahOutput {
  int status = -1;
  std::string text;  // standard output and error together
};

// Where a build's run of buildah goes: its run files (TMPDIR: each step's bundle) and the
// network namespace it fetches what ADD names from (a descriptor; -1 for a namespace of its own
// with nothing in it), never the builder's.
struct BuildahPlace {
  std::string runFiles;
  int network = -1;
};

// Runs buildah with `args`; `onLine` sees each output line as it comes; `place` for a build's.
BuildahOutput runBuildah(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onLine,
                         bool mergeErrors = true, const BuildahPlace* place = nullptr);
BuildahOutput runBuildah(const std::vector<std::string>& args, bool mergeErrors = true);

// The last non-empty line of `text`.
std::string lastLines(const std::string& text);

// buildah's version line, asked once.
std::string buildahVersion();

}  // namespace builderd
