/*
 * Raises the open-file limit through the POSIX resource calls and reads connection time-outs
 * through a look-up function given by the caller. Neither reports an error: a refused raise or an
 * unusable value leaves the earlier setting in place.
 */
#include "Utilities/Server/ProcessLimits.hpp"

#include <sys/resource.h>

#include <charconv>
#include <cstring>

namespace keelbridge {

std::optional<OpenFileLimit> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The raised values are taken over only on success, so the result shows the old soft limit
    // after a refusal.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return OpenFileLimit{static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(limit.rlim_max)};
}

namespace {

std::optional<std::chrono::milliseconds> millisecondsFrom(const char* text) {
  if (!text) return std::nullopt;
  long long value = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, value);
  // Checking the end position rejects "500ms", where from_chars stops after 500; empty or
  // overflowing text already fails through ec.
  if (ec != std::errc() || at != end || value < 1 || value > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

Http::ConnectionLimits connectionLimitsFromEnvironment(const std::function<const char*(const char*)>& lookup) {
  Http::ConnectionLimits limits;
  if (auto head = millisecondsFrom(lookup("KEELBRIDGE_HEAD_TIMEOUT_MS"))) limits.headTimeout = *head;
  if (auto idle = millisecondsFrom(lookup("KEELBRIDGE_IDLE_TIMEOUT_MS"))) limits.idleTimeout = *idle;
  return limits;
}

}  // namespace keelbridge
