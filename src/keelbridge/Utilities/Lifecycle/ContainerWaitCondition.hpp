#pragma once
// Docker's wait conditions (the `condition` query parameter of POST /containers/{id}/wait).
//
// Concurrency: pure functions.

#include <array>
#include <optional>
#include <string_view>

namespace keelbridge {

enum class ContainerWaitCondition { notRunning, nextExit, removed, healthy };

struct ContainerWaitConditions {
  static constexpr ContainerWaitCondition defaultCondition = ContainerWaitCondition::notRunning;
  // Every case, in declaration order.
  static constexpr std::array<ContainerWaitCondition, 4> all{
      ContainerWaitCondition::notRunning, ContainerWaitCondition::nextExit, ContainerWaitCondition::removed,
      ContainerWaitCondition::healthy};

  static constexpr std::string_view rawValue(ContainerWaitCondition condition) {
    switch (condition) {
      case ContainerWaitCondition::notRunning: return "not-running";
      case ContainerWaitCondition::nextExit: return "next-exit";
      case ContainerWaitCondition::removed: return "removed";
      case ContainerWaitCondition::healthy: return "healthy";
    }
    return "not-running";
  }

  // Exactly one of the four texts (case-sensitive, no trimming), else none.
  static constexpr std::optional<ContainerWaitCondition> fromRawValue(std::string_view text) {
    for (auto condition : all)
      if (rawValue(condition) == text) return condition;
    return std::nullopt;
  }
};

}  // namespace keelbridge
