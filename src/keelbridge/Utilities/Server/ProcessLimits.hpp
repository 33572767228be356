#pragma once
// Process-wide limits set at start: the open-file limit and the connection bounds.

#include <functional>
#include <optional>
#include <string>

#include "Http/Application.hpp"

namespace keelbridge {

struct OpenFileLimit {
  unsigned long long soft = 0;
  unsigned long long hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit; gives the limits in force afterwards, or
// nothing when they cannot be read.
std::optional<OpenFileLimit> raiseOpenFileLimit();

// The connection bounds, with the defaults replaced by KEELBRIDGE_HEAD_TIMEOUT_MS and
// KEELBRIDGE_IDLE_TIMEOUT_MS when those hold a whole number of milliseconds (1 to 86,400,000);
// other values are ignored. `lookup` reads one environment variable.
Http::ConnectionLimits connectionLimitsFromEnvironment(const std::function<const char*(const char*)>& lookup);

}  // namespace keelbridge
