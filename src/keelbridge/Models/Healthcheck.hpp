#pragma once
// Health-check settings (create bodies, image settings, the keelbridge.healthcheck label) and
// the health state of a probed container.

#include "Models/Codec.hpp"

namespace Models {

// Durations in nanoseconds. 0 in a number, or an empty Test, means "use the image's setting".
struct HealthcheckConfig {
  std::optional<std::vector<std::string>> Test;  // ["NONE"], ["CMD", ...] or ["CMD-SHELL", line]
  std::optional<std::int64_t> Interval;
  std::optional<std::int64_t> Timeout;
  std::optional<std::int64_t> Retries;
  std::optional<std::int64_t> StartPeriod;
  std::optional<std::int64_t> StartInterval;

  // The client's settings over the image's: Test when non-empty and each number when
  // non-zero come from the request, the rest from the image. No defaults are filled in.
  static std::optional<HealthcheckConfig> merged(const std::optional<HealthcheckConfig>& request,
                                                 const std::optional<HealthcheckConfig>& image);

  bool operator==(const HealthcheckConfig&) const = default;
  static constexpr auto fields = std::tuple{
      optional("Test", &HealthcheckConfig::Test),
      optional("Interval", &HealthcheckConfig::Interval),
      optional("Timeout", &HealthcheckConfig::Timeout),
      optional("Retries", &HealthcheckConfig::Retries),
      optional("StartPeriod", &HealthcheckConfig::StartPeriod),
      optional("StartInterval", &HealthcheckConfig::StartInterval),
  };
};

struct HealthLogEntry {
  std::string Start;
  std::string End;
  std::int32_t ExitCode;  // 0: the probe passed
  std::string Output;

  bool operator==(const HealthLogEntry&) const = default;
  static constexpr auto fields = std::tuple{
      required("Start", &HealthLogEntry::Start),
      required("End", &HealthLogEntry::End),
      required("ExitCode", &HealthLogEntry::ExitCode),
      required("Output", &HealthLogEntry::Output),
  };
};

struct ContainerHealth {
  std::string Status;  // "starting", "healthy", "unhealthy"
  std::int64_t FailingStreak;
  std::vector<HealthLogEntry> Log;

  bool operator==(const ContainerHealth&) const = default;
  static constexpr auto fields = std::tuple{
      required("Status", &ContainerHealth::Status),
      required("FailingStreak", &ContainerHealth::FailingStreak),
      required("Log", &ContainerHealth::Log),
  };
};

}  // namespace Models
