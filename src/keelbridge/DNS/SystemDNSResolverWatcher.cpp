/*
 * Turns the nameserver lines of a resolver configuration into a list of upstreams without
 * duplicates, and repeats that from a background thread when the file changes. Each report carries
 * the complete list, not a difference. start makes the first report itself, then hands an inotify
 * descriptor and an eventfd to the thread; stop signals the eventfd and joins. lock_ serialises
 * start and stop, while the thread itself never takes it.
 */
#include "DNS/SystemDNSResolverWatcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace keelbridge {

namespace {

// Line breaks of a text file: LF, CR, VT, FF, NEL, LS and PS.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  // Ends a line at `end` and continues after a break of `width` bytes. Empty lines are dropped, so
  // CR LF, which is cut twice, adds no extra entry.
  auto cut = [&](std::size_t end, std::size_t width) {
    if (end > start) lines.push_back(text.substr(start, end - start));
    i = end + width;
    start = i;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      cut(i, 1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, 2);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(i, 3);
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Splits at runs of spaces and tabs. The fields are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<DNSUpstream> SystemDNSResolvers::usable(const std::vector<std::string>& texts) {
  std::vector<DNSUpstream> out;
  for (const auto& text : texts) {
    // An address that does not parse is skipped, and the ones after it are still tried.
    try {
      auto upstream = DNSUpstream::parse(text);
      if (std::find(out.begin(), out.end(), upstream) == out.end()) out.push_back(std::move(upstream));
    } catch (const DNSUpstream::ParseError&) {
    }
  }
  return out;
}

std::vector<DNSUpstream> SystemDNSResolvers::resolvers(std::string_view resolvConf) {
  std::vector<std::string> texts;
  for (auto line : splitLines(resolvConf)) {
    auto fields = splitFields(line);
    // The keyword must be the whole first field, so "#nameserver A" is passed over; "nameserver A
    // B" yields A.
    if (fields.size() >= 2 && fields[0] == "nameserver") texts.emplace_back(fields[1]);
  }
  return usable(texts);
}

std::vector<DNSUpstream> SystemDNSResolvers::current(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened leaves the text empty, which gives an empty list.
  if (in) text << in.rdbuf();
  return resolvers(text.str());
}

SystemDNSResolverWatcher::SystemDNSResolverWatcher(OnChange onChange, std::string path)
    : onChange_(std::move(onChange)), path_(std::move(path)) {}

SystemDNSResolverWatcher::~SystemDNSResolverWatcher() { stop(); }

void SystemDNSResolverWatcher::start() {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) return;
  // Runs with lock_ held, so the callback must not call start or stop.
  onChange_(SystemDNSResolvers::current(path_));
  // The directory is watched, not the file: resolv.conf is usually replaced by a rename.
  int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) return;
  auto directory = std::filesystem::path(path_).parent_path();
  if (::inotify_add_watch(inotifyFd, directory.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) < 0) {
    ::close(inotifyFd);
    return;
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    ::close(inotifyFd);
    return;
  }
  thread_ = std::thread([this, inotifyFd, stopFd = stopFd_] { watch(inotifyFd, stopFd); });
}

void SystemDNSResolverWatcher::stop() {
  std::lock_guard guard(lock_);
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
  // The thread polls stopFd_ until it exits, so the descriptor is closed only after the join.
  thread_.join();
  ::close(stopFd_);
  stopFd_ = -1;
}

void SystemDNSResolverWatcher::watch(int inotifyFd, int stopFd) {
  const auto fileName = std::filesystem::path(path_).filename().string();
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the inotify events, so changes still queued when stop is called are not
    // reported.
    if (fds[1].revents) break;
    bool relevant = false;
    // Drains the non-blocking descriptor until a read returns nothing more, so a burst of events
    // leads to one report.
    for (;;) {
      auto n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0 && fileName == event->name) relevant = true;
        // Records vary in length: the name, with its padding, follows the fixed header and is
        // counted in `len`.
        p += sizeof(inotify_event) + event->len;
      }
    }
    if (relevant) onChange_(SystemDNSResolvers::current(path_));
  }
  ::close(inotifyFd);
}

}  // namespace keelbridge
