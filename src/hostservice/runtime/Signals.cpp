/*
 * Turns signal text into a number and a number back into a name, both from one table plus
 * arithmetic for the real-time range. Parsing tries a plain number first, then upper-cases the
 * text, drops a SIG prefix and tries a number again, the table, and offsets from RTMIN or RTMAX.
 * Text that fits none of these gives an empty optional, not an error.
 */
#include "hostservice/runtime/Signals.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

namespace hostservice::runtime {
namespace {

struct NamedSignal {
  std::string_view name;
  int number;
};

constexpr NamedSignal kSignals[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},       {"QUIT", SIGQUIT},     {"ILL", SIGILL},
    {"TRAP", SIGTRAP},     {"ABRT", SIGABRT},     {"IOT", SIGIOT},       {"BUS", SIGBUS},
    {"FPE", SIGFPE},       {"KILL", SIGKILL},     {"USR1", SIGUSR1},     {"SEGV", SIGSEGV},
    {"USR2", SIGUSR2},     {"PIPE", SIGPIPE},     {"ALRM", SIGALRM},     {"TERM", SIGTERM},
    {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD},     {"CLD", SIGCHLD},      {"CONT", SIGCONT},
    {"STOP", SIGSTOP},     {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN},     {"TTOU", SIGTTOU},
    {"URG", SIGURG},       {"XCPU", SIGXCPU},     {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM},
    {"PROF", SIGPROF},     {"WINCH", SIGWINCH},   {"IO", SIGIO},         {"POLL", SIGPOLL},
    {"PWR", SIGPWR},       {"SYS", SIGSYS},
};

// Kernel's real-time range; glibc reserves the first few for itself, but a
// container process is free to use them.
constexpr int kRtMin = 34;
constexpr int kRtMax = 64;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Digits only, at most three, so the sum cannot overflow: "007" gives 7, "0009" and "+9" give
// nothing.
std::optional<int> parseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<int> parseSignal(std::string_view text) {
  // All-digit text of up to three digits is settled here: "0" and "65" are refused without a look
  // at the names.
  if (auto number = parseDecimal(text)) {
    if (*number >= 1 && *number <= kRtMax) return number;
    return std::nullopt;
  }
  // The view below points into this string, which must outlive it.
  std::string name = upper(text);
  std::string_view n = name;
  if (n.starts_with("SIG")) {
    n.remove_prefix(3);
    if (auto number = parseDecimal(n); number && *number >= 1 && *number <= kRtMax) return number;
  }
  for (const auto& s : kSignals)
    if (s.name == n) return s.number;
  // The sign must fit the base: "RTMIN+3" gives 3, "RTMAX-3" gives -3, while "RTMIN-3" and
  // "RTMIN3" are refused.
  auto offset = [](std::string_view rest, int sign) -> std::optional<int> {
    if (rest.empty()) return 0;
    if (rest.size() < 2 || rest[0] != (sign > 0 ? '+' : '-')) return std::nullopt;
    auto v = parseDecimal(rest.substr(1));
    if (!v) return std::nullopt;
    return sign * *v;
  };
  if (n.starts_with("RTMIN")) {
    auto off = offset(n.substr(5), +1);
    // RTMIN+30 is 64 and passes; RTMIN+31 is refused.
    if (off && kRtMin + *off <= kRtMax) return kRtMin + *off;
    return std::nullopt;
  }
  if (n.starts_with("RTMAX")) {
    auto off = offset(n.substr(5), -1);
    if (off && kRtMax + *off >= kRtMin) return kRtMax + *off;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string signalName(int signal) {
  // Aliases that share a number are skipped, so 6 gives SIGABRT.
  for (const auto& s : kSignals)
    if (s.number == signal && s.name != "IOT" && s.name != "CLD" && s.name != "POLL")
      return "SIG" + std::string(s.name);
  if (signal == kRtMin) return "SIGRTMIN";
  if (signal == kRtMax) return "SIGRTMAX";
  if (signal > kRtMin && signal < kRtMax) return "SIGRTMIN+" + std::to_string(signal - kRtMin);
  // No range check: 32 gives "SIG32", which parseSignal reads back, but 0 gives "SIG0", which it
  // refuses.
  return "SIG" + std::to_string(signal);
}

}  // namespace hostservice::runtime
