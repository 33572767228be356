#pragma once
// Linux signal names and numbers as the daemon receives them.

#include <optional>
#include <string>
#include <string_view>

namespace hostservice::runtime {

// "SIGTERM", "TERM", "term", "15", "SIGRTMIN+3", "RTMAX-1" -> Linux signal number.
// Empty text, unknown names and numbers outside 1..SIGRTMAX give nothing.
std::optional<int> parseSignal(std::string_view text);

// 15 -> "SIGTERM", 37 -> "SIGRTMIN+3"; "SIG<n>" for numbers without a name.
std::string signalName(int signal);

}  // namespace hostservice::runtime
