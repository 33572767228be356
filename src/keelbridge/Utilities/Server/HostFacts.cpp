/*
 * Answers questions about the machine and process through POSIX calls, and interprets signal
 * texts. Tool discovery searches the PATH directories and then the fallbacks; parseSignal and
 * DockerSignal::isValid share the integer reader and the upper-casing but keep separate name
 * tables, so a name can be valid for one and unknown to the other. Failures differ by function:
 * port allocation and signal parsing throw DomainError, while the host queries fall back to values
 * such as 1, 0 or empty text.
 */
#include "Utilities/Server/HostFacts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <set>

extern char** environ;

namespace keelbridge {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Decimal integer with an optional sign; false on anything else or overflow.
template <typename Int>
bool readSignedDecimal(std::string_view text, Int& value) {
  if (text.empty()) return false;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A sign with nothing after it is refused here, and the digit loop below refuses a second sign,
  // as in "+-5".
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // Parse with the sign so that the minimum value is accepted.
  std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  auto [ptr, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  return ec == std::errc() && ptr == signedText.data() + signedText.size();
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories are ruled out first, because execute permission on a directory means it may be
  // searched, not run.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> discoverContainerCLIPath(std::string_view pathVariable,
                                                    const std::vector<std::string>& fallbackDirs) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  // Empty entries are skipped and so never stand for the current directory. With "/a::/b", start
  // goes 0, 3, 4, 7: "/a" is kept, the empty piece at 3 is dropped, "/b" is kept, and 7 ends the
  // loop.
  while (start <= pathVariable.size()) {
    std::size_t end = pathVariable.find(':', start);
    if (end == std::string_view::npos) end = pathVariable.size();
    if (end > start) dirs.emplace_back(pathVariable.substr(start, end - start));
    start = end + 1;
  }
  dirs.insert(dirs.end(), fallbackDirs.begin(), fallbackDirs.end());
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/container";
    if (!isExecutableFile(candidate)) continue;
    char resolved[PATH_MAX];
    // A candidate that cannot be resolved does not end the search; the next directory is tried.
    if (::realpath(candidate.c_str(), resolved)) return std::string(resolved);
  }
  return std::nullopt;
}

std::optional<std::string> discoverContainerCLIPath() {
  const char* path = std::getenv("PATH");
  return discoverContainerCLIPath(path ? path : "", containerToolFallbackDirectories());
}

std::uint16_t findAvailablePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw DomainError("PortAllocation", 1, "Failed to create socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 asks the kernel to pick a free port, which getsockname reads back after the bind.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw DomainError("PortAllocation", 2, "Failed to bind socket");
  }
  socklen_t len = sizeof addr;
  // The result is kept so that the socket is closed before a failure is thrown.
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  if (rc != 0) throw DomainError("PortAllocation", 3, "Failed to get socket name");
  return ntohs(addr.sin_port);
}

std::int32_t parseSignal(std::string_view text) {
  struct Row {
    std::array<std::string_view, 3> texts;
    std::int32_t number;
  };
  // Results in the host service's numbering; the numeric texts are the Linux numbers.
  static constexpr std::array<Row, 14> table{{
      {{"SIGTERM", "TERM", "15"}, 15},  {{"SIGKILL", "KILL", "9"}, 9},
      {{"SIGINT", "INT", "2"}, 2},      {{"SIGHUP", "HUP", "1"}, 1},
      {{"SIGQUIT", "QUIT", "3"}, 3},    {{"SIGABRT", "ABRT", "6"}, 6},
      {{"SIGSTOP", "STOP", "19"}, 17},  {{"SIGCONT", "CONT", "18"}, 19},
      {{"SIGUSR1", "USR1", "10"}, 30},  {{"SIGUSR2", "USR2", "12"}, 31},
      {{"SIGWINCH", "WINCH", "28"}, 28}, {{"SIGTSTP", "TSTP", "20"}, 18},
      {{"SIGTTIN", "TTIN", "21"}, 21},  {{"SIGTTOU", "TTOU", "22"}, 22},
  }};
  const std::string key = upper(text);
  // The table is searched before plain numbers because its numeric texts are translated as well:
  // "19" and "stop" both give 17, while "17" is not in the table and passes through below as 17.
  for (const auto& row : table)
    for (auto name : row.texts)
      if (name == key) return row.number;
  std::int32_t value = 0;
  if (readSignedDecimal(key, value)) return value;
  throw DomainError("SignalParsing", 1, "Invalid signal: " + std::string(text));
}

namespace DockerSignal {
namespace {
const std::set<std::string, std::less<>>& signalNames() {
  // Built once, on the first call, and then shared read-only.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> set{
        "ABRT", "ALRM", "BUS",  "CHLD", "CLD",  "CONT",   "FPE",  "HUP",  "ILL",
        "INT",  "IO",   "IOT",  "KILL", "PIPE", "POLL",   "PROF", "PWR",  "QUIT",
        "SEGV", "STKFLT", "STOP", "SYS", "TERM", "TRAP", "TSTP", "TTIN", "TTOU",
        "URG",  "USR1", "USR2", "VTALRM", "WINCH", "XCPU", "XFSZ", "RTMIN", "RTMAX"};
    // The offsets are stored as full spellings, so "RTMIN+15" is found and "RTMIN+16" is not.
    for (int i = 1; i <= 15; ++i) set.insert("RTMIN+" + std::to_string(i));
    for (int i = 1; i <= 14; ++i) set.insert("RTMAX-" + std::to_string(i));
    return set;
  }();
  return names;
}
}  // namespace

bool isValid(std::string_view text) {
  std::int64_t number = 0;
  // An integer is settled here without the name set: "0" is false, "99" and "-5" are true.
  if (readSignedDecimal(text, number)) return number != 0;
  std::string name = upper(text);
  if (name.rfind("SIG", 0) == 0) name.erase(0, 3);
  return signalNames().count(name) > 0;
}
}  // namespace DockerSignal

std::string toValidUtf8(std::string_view bytes, bool* valid) {
  std::string out;
  out.reserve(bytes.size());
  bool clean = true;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the number of continuation bytes; 4 marks a byte that cannot start a
    // sequence, such as 0x80 or 0xFF.
    std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    // The bounds test comes first because the loop reads up to bytes[i + extra]; a sequence cut
    // off at the end of the input is replaced.
    bool ok = extra < 4 && i + extra < bytes.size();
    for (std::size_t k = 1; ok && k <= extra; ++k)
      ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (ok) {
      out.append(bytes.substr(i, extra + 1));
      i += extra + 1;
    } else {
      out += "\xEF\xBF\xBD";
      clean = false;
      // Only one byte is skipped, so text after a bad lead byte survives: C3 41 becomes U+FFFD
      // followed by "A".
      ++i;
    }
  }
  if (valid) *valid = clean;
  return out;
}

std::string hostName() {
  std::array<char, 256> buffer{};
  (void)::gethostname(buffer.data(), buffer.size());
  // A truncated name may lack its terminator, so the scan also stops at the end of the buffer.
  std::size_t len = 0;
  while (len < buffer.size() && buffer[len] != '\0') ++len;
  return toValidUtf8(std::string_view(buffer.data(), len));
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" maps A to "b=c". For a
    // repeated name, emplace keeps the first entry.
    if (eq != std::string_view::npos) env.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

int hostCPUCoreCount() {
  // Counts configured processors, including any that are offline.
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::uint64_t hostPhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it has no answer; 0 tells the caller the size is unknown.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::string getKernel() {
  struct utsname name {};
  if (::uname(&name) != 0) return "";
  return name.release;
}

std::string currentTime() {
  const auto now = std::chrono::system_clock::now();
  // Rounding down keeps the remainder between 0 and 999 milliseconds, which fits the three digits.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), millis);
}

}  // namespace keelbridge
