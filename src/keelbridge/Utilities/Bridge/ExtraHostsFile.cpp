/*
 * Gives a container its own hosts file, from checking the requested entries to rewriting the file
 * at start. create() saves the entries as JSON beside a first rendering and returns the mount and
 * the label value by which directory(), remove() and plan() later find the directory. The
 * refresh() overloads lead to plan(), which gathers address, host name and gateway, and then to
 * Rewrite::apply(), which renders the saved entries again. parse() alone decides whether an entry
 * is valid, so validation, default names and rendering agree.
 */
#include "Utilities/Bridge/ExtraHostsFile.hpp"

#include "Utilities/Server/AtomicFile.hpp"
#include "Utilities/Server/HostFacts.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"
#include "Utilities/Server/SafePath.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>


namespace keelbridge {

namespace fs = std::filesystem;

namespace {

// Rejects characters that would break or disguise a host name. Hosts lines are split at white
// space, so a space or line feed in a name would start another field or line; invisible ones such
// as the zero-width space U+200B or the direction override U+202E would make a name look like a
// different one.
bool isWhiteSpaceOrControl(char32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;  // Cc, space, NBSP, U+0085
  switch (cp) {
    case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF: case 0x110BD:
    case 0x110CD: case 0xE0001: case 0xFFFD:
      return true;
    default:
      break;
  }
  return (cp >= 0x0600 && cp <= 0x0605) || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         (cp >= 0x13430 && cp <= 0x1343F) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||
         (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0020 && cp <= 0xE007F);
}

bool isAddress(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

fs::path homeDirectory() {
  // An unset or empty HOME falls through to the user database, and the temporary directory is the
  // last resort.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}

void writeEntries(const fs::path& dir, const std::vector<std::string>& entries) {
  // Entries are stored as given, with "host-gateway" unresolved, because the gateway may differ
  // from one start to the next.
  AtomicFile::write(dir / "extra-hosts.json", nlohmann::json(entries).dump());
}

}  // namespace

const fs::path& ExtraHostsFile::hostsRoot() {
  // Worked out at the first call; a later change of HOME has no effect.
  static const fs::path root =
      homeDirectory() / "Library" / "Application Support" / "com.apple.container" / "keelbridge-hosts";
  return root;
}

std::optional<std::pair<std::string, std::string>> ExtraHostsFile::parse(const std::string& entry) {
  // An '=' anywhere takes precedence, so "db=::1" is not cut at a colon. Without one the first
  // colon separates: "db:::1" gives "db" and "::1".
  const char separator = entry.find('=') != std::string::npos ? '=' : ':';
  auto at = entry.find(separator);
  if (at == std::string::npos) return std::nullopt;
  std::string host = entry.substr(0, at);
  std::string address = entry.substr(at + 1);
  // Brackets around an address are dropped: "db:[::1]" gives "::1".
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  if (host.empty()) return std::nullopt;
  for (char32_t cp : LabelNormalization::codePoints(host))
    if (cp == ':' || isWhiteSpaceOrControl(cp)) return std::nullopt;
  // The word "host-gateway" passes unresolved and is matched in exactly this case; render()
  // replaces it.
  if (address != "host-gateway" && !isAddress(address)) return std::nullopt;
  return std::make_pair(std::move(host), std::move(address));
}

std::vector<std::string> ExtraHostsFile::invalidEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> invalid;
  for (const auto& entry : entries)
    if (!parse(entry)) invalid.push_back(entry);
  return invalid;
}

std::vector<std::string> ExtraHostsFile::withDefaultGatewayNames(std::vector<std::string> entries,
                                                                 const std::map<std::string, std::string>& environment) {
  if (auto it = environment.find(disableVariable); it != environment.end()) {
    // The comparison ignores case, so "TRUE" disables the names too; other values, such as "0" or
    // an empty one, leave them on.
    auto value = boost::to_lower_copy(it->second);
    if (value == "1" || value == "true" || value == "yes") return entries;
  }
  std::vector<std::string> hosts;
  for (const auto& entry : entries)
    if (auto parsed = parse(entry)) hosts.push_back(boost::to_lower_copy(parsed->first));
  std::vector<std::string> added;
  for (const char* name : {dockerHostName, dockerGatewayName})
    if (std::find(hosts.begin(), hosts.end(), name) == hosts.end()) added.push_back(std::string(name) + "=host-gateway");
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

std::vector<std::string> ExtraHostsFile::withDefaultGatewayNames(std::vector<std::string> entries) {
  return withDefaultGatewayNames(std::move(entries), processEnvironment());
}

std::string ExtraHostsFile::render(const std::vector<std::string>& extraHosts, const std::optional<std::string>& ip,
                                   const std::string& hostname, const std::optional<std::string>& gateway) {
  // These fixed lines come first, then the requested entries in their order, then the container's
  // own line.
  std::string text =
      "127.0.0.1\tlocalhost\n"
      "::1\tlocalhost ip6-localhost ip6-loopback\n"
      "fe00::0\tip6-localnet\n"
      "ff00::0\tip6-mcastprefix\n"
      "ff02::1\tip6-allnodes\n"
      "ff02::2\tip6-allrouters\n";
  for (const auto& entry : extraHosts) {
    auto parsed = parse(entry);
    // Invalid entries are skipped, not reported; invalidEntries() is what lists them for a caller.
    if (!parsed) continue;
    std::string address = parsed->second;
    if (address == "host-gateway") {
      // With no gateway known the line is left out; the saved entry remains, so a later rewrite
      // can add it.
      if (!gateway) continue;
      address = *gateway;
    }
    text += address + "\t" + parsed->first + "\n";
  }
  if (ip) text += *ip + "\t" + hostname + "\n";
  return text;
}

ExtraHostsFile::Created ExtraHostsFile::create(const std::vector<std::string>& extraHosts, const std::string& hostname) {
  return create(extraHosts, hostname, hostsRoot());
}

ExtraHostsFile::Created ExtraHostsFile::create(const std::vector<std::string>& extraHosts, const std::string& hostname,
                                               const fs::path& root) {
  auto name = boost::uuids::to_string(boost::uuids::random_generator()());
  auto dir = root / name;
  try {
    fs::create_directories(dir);
    writeEntries(dir, extraHosts);
    // Address and gateway are not known yet, but the file has to exist as the source of the mount
    // returned below.
    AtomicFile::write(dir / "hosts", render(extraHosts, std::nullopt, hostname, std::nullopt));
  } catch (...) {
    // The error_code form of remove_all does not throw on a file system error, so a failed
    // clean-up cannot replace the exception rethrown here.
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  Created created;
  created.mount.type = "virtiofs";
  created.mount.source = (dir / "hosts").string();
  created.mount.destination = "/etc/hosts";
  created.labelValue = name;
  return created;
}

std::optional<fs::path> ExtraHostsFile::directory(const std::map<std::string, std::string>& labels) {
  return directory(labels, hostsRoot());
}

std::optional<fs::path> ExtraHostsFile::directory(const std::map<std::string, std::string>& labels,
                                                  const fs::path& root) {
  auto it = labels.find(label);
  if (it == labels.end()) return std::nullopt;
  return SafePath::child(root, it->second);
}

void ExtraHostsFile::remove(const std::map<std::string, std::string>& labels) { remove(labels, hostsRoot()); }

void ExtraHostsFile::remove(const std::map<std::string, std::string>& labels, const fs::path& root) {
  // Labels that name no directory leave nothing to do, so containers without a hosts file can be
  // passed too.
  if (auto dir = directory(labels, root)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
}

void ExtraHostsFile::rewrite(const fs::path& dir, const std::optional<std::string>& ip, const std::string& hostname,
                             const std::optional<std::string>& gateway) {
  // Starts from the saved entries, not from the old hosts file, so earlier addresses do not pile
  // up. JSON that is malformed or not an array of strings throws before `hosts` is touched.
  auto entries = nlohmann::json::parse(AtomicFile::read(dir / "extra-hosts.json")).get<std::vector<std::string>>();
  AtomicFile::write(dir / "hosts", render(entries, ip, hostname, gateway), 0644, AtomicFile::Sync::scratch);  // at every start
}

boost::asio::awaitable<void> ExtraHostsFile::refresh(hostservice::ContainerClient& containers,
                                                     const std::string& containerId) {
  co_await refresh(containers, containerId, hostsRoot());
}

boost::asio::awaitable<void> ExtraHostsFile::refresh(hostservice::ContainerClient& containers,
                                                     const std::string& containerId, const fs::path& root) {
  // The null network client turns off the gateway lookup in plan() for a container without
  // attachments.
  co_await refresh(containers, nullptr, containerId, root);
}

boost::asio::awaitable<void> ExtraHostsFile::refresh(hostservice::ContainerClient& containers,
                                                     hostservice::NetworkClient& networks,
                                                     const std::string& containerId) {
  co_await refresh(containers, &networks, containerId, hostsRoot());
}

boost::asio::awaitable<void> ExtraHostsFile::refresh(hostservice::ContainerClient& containers,
                                                     hostservice::NetworkClient* networks,
                                                     const std::string& containerId, const fs::path& root) {
  // apply() does its file work on the thread that runs this coroutine; a caller that wants the
  // write elsewhere can use plan() and call apply() there.
  if (auto planned = co_await plan(containers, networks, containerId, root)) planned->apply();
}

// Gathers the values for a rewrite without changing files. The label is checked before a network
// is queried, so a container without a hosts directory costs a single request.
boost::asio::awaitable<std::optional<ExtraHostsFile::Rewrite>> ExtraHostsFile::plan(
    hostservice::ContainerClient& containers, hostservice::NetworkClient* networks, const std::string& containerId,
    const fs::path& root) {
  auto snapshot = co_await containers.get(containerId);
  auto dir = directory(snapshot.configuration.labels, root);
  if (!dir) co_return std::nullopt;
  const auto& networksConfigured = snapshot.configuration.networks;
  // The first configured network supplies the host name; without networks the container's ID
  // serves.
  std::string hostname =
      networksConfigured.empty() ? snapshot.configuration.id : networksConfigured.front().options.hostname;
  std::optional<std::string> ip, gateway;
  if (!snapshot.networks.empty()) {
    const auto& attachment = snapshot.networks.front();
    ip = attachment.ipv4Address.substr(0, attachment.ipv4Address.find('/'));
    gateway = attachment.ipv4Gateway;
  } else if (networks && !networksConfigured.empty()) {
    // `ip` stays unset on this path, so render() omits the container's own line but can still
    // resolve "host-gateway".
    auto network = co_await networks->get(networksConfigured.front().network);
    // An empty gateway counts as unknown; passed on, it would make render() write lines without an
    // address.
    if (!network.status.ipv4Gateway.empty()) gateway = network.status.ipv4Gateway;
  }
  co_return Rewrite{*dir, ip, hostname, gateway};
}

}  // namespace keelbridge
