#pragma once
// Docker's boolean words (strict for filter values, lenient for query flags) and state words.

#include <optional>
#include <string>
#include <string_view>

namespace keelbridge {

namespace MobyBool {
// "1", "t", "T", "TRUE", "true", "True" -> true; "0", "f", "F", "FALSE", "false", "False" -> false;
// anything else -> none. Exact comparison, no trimming.
std::optional<bool> parse(std::string_view text);
// Absent reads as "". Trimmed and lower-cased: "", "0", "no", "false", "none" -> false; else true.
bool queryValue(const std::optional<std::string>& text);
}  // namespace MobyBool

namespace MobyContainerStatus {
// The host service's run-time status named by its enumerator text ("unknown", "running",
// "stopped", "stopping") -> Docker's state word.
std::string_view toMobyState(std::string_view hostStatus);

// The same for any enum with the enumerators unknown, running, stopped and stopping.
template <class Status>
constexpr std::string_view toMobyState(Status status) {
  if (status == Status::running) return "running";
  if (status == Status::stopped || status == Status::stopping) return "exited";
  return "created";
}
}  // namespace MobyContainerStatus

}  // namespace keelbridge
