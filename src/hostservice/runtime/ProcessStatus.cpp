#include "ProcessStatus.hpp"

#include <cstdlib>
#include <cstring>

namespace hostservice::runtime::detail {

std::optional<Caller> callerFromStatus(const std::string& status) {
  // The numbers of the line that starts with `key`, in `base`.
  auto numbers = [&](const char* key, int base = 10) {
    std::vector<unsigned long long> values;
    const auto line = status.find(key);
    if (line == std::string::npos) return values;
    const char* at = status.c_str() + line + std::strlen(key);
    for (;;) {
      while (*at == ' ' || *at == '\t') ++at;
      if (*at == '\n' || *at == '\0') break;  // strtoull would read on into the next line
      char* end = nullptr;
      const auto value = std::strtoull(at, &end, base);
      if (end == at) break;
      values.push_back(value);
      at = end;
    }
    return values;
  };
  const auto tgid = numbers("\nTgid:"), uids = numbers("\nUid:"), gids = numbers("\nGid:");
  const auto capabilities = numbers("\nCapEff:", 16);
  if (tgid.size() != 1 || uids.size() != 4 || gids.size() != 4 || capabilities.size() != 1) return std::nullopt;
  // Real, effective, saved, file system.
  Caller caller{static_cast<pid_t>(tgid[0]), static_cast<uid_t>(uids[3]), static_cast<gid_t>(gids[3]), {},
                capabilities[0]};
  for (auto group : numbers("\nGroups:")) caller.groups.push_back(static_cast<gid_t>(group));
  return caller;
}

}  // namespace hostservice::runtime::detail
