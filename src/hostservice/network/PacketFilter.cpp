/*
 * Keeps a store's nftables table, the kernel's IPv4 forwarding switch and iptables accept rules in
 * step with the networks it is given. A set of networks becomes the text of one nft transaction;
 * once nft has taken it, forwarding is switched on if a NAT network needs it, and the iptables
 * chains that would still drop the traffic are opened. The switch and its guard table are shared
 * by all stores of the host, so changes run under a file lock. The guard table's presence records
 * that forwarding was off before, which is how a later release knows to switch it off again.
 */
#include "PacketFilter.hpp"

#include "HostTools.hpp"

#include <hostservice/Error.hpp>

#include <spdlog/spdlog.h>

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hostservice::network {
namespace fs = std::filesystem;
using detail::run;

namespace {

constexpr std::string_view kTablePrefix = "hostservice-";
constexpr std::string_view kGuardTable = "hostservice-forwarding";

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Trailing whitespace goes from each line, so that callers can compare whole lines of a tool's
// listing for equality.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(trimmed(line));
  return out;
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Tells a store's table from the guard table, which shares the prefix: what follows the prefix
// must be lowercase hex digits. "table ip hostservice-3fa9" matches, while "table ip
// hostservice-forwarding" fails at its 'o'.
bool isOwnerTable(const std::string& line) {
  const auto prefix = "table ip " + std::string(kTablePrefix);
  if (line.rfind(prefix, 0) != 0) return false;
  auto name = line.substr(prefix.size());
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Compares whole lines, so looking for "table ip filter" does not match a table whose name merely
// starts that way.
bool hasLine(const std::string& text, const std::string& wanted) {
  auto lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Drops forwarded packets when neither interface is one of the bridges. Its chain runs ahead of
// the ordinary filter priority, and a drop in nftables is final, so no later chain can let such a
// packet through.
std::string guardTransaction() {
  return "table ip " + std::string(kGuardTable) +
         " {\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter - 10; policy accept;\n"
         "    iifname != " + inQuotes(std::string(kBridgePrefix) + "*") + " oifname != " +
         inQuotes(std::string(kBridgePrefix) + "*") +
         " drop comment \"forwarding was off: it is on for the host service's networks alone\"\n"
         "  }\n"
         "}\n";
}

}  // namespace

std::string filterTransaction(const std::string& table, const std::vector<FilteredNetwork>& networks) {
  // Made first so that the delete finds it: the new table replaces whatever was there.
  std::string t = "add table ip " + table + "\ndelete table ip " + table + "\n";
  // With no networks the text ends at the delete, which is how the table is removed. It also
  // avoids an empty verdict map below.
  if (networks.empty()) return t;
  // Every forwarded packet passes the forward chain: a bridge's own rules are found by one map
  // look-up, however many networks there are.
  std::string into, outOf, chains;
  // For a NAT network on br1 and an isolated one on br2, `into` becomes "br1" : jump into-br1,
  // "br2" : jump into-br2, while `outOf` names br2 alone.
  for (const auto& n : networks) {
    const auto bridge = inQuotes(n.bridge);
    const auto note = " comment " + inQuotes("network " + n.id) + "\n";
    into += (into.empty() ? "" : ", ") + bridge + " : jump into-" + n.bridge;
    // Traffic that stays on the bridge returns untouched; from elsewhere, replies to known
    // connections enter and new connections are dropped.
    chains += "  chain into-" + n.bridge + " {\n    iifname " + bridge + " return\n" +
              "    ct state established,related accept" + note + "    drop" + note + "  }\n";
    // A NAT network may open connections to anywhere, so it gets no outgoing chain; the others are
    // confined to their own bridge.
    if (n.nat) continue;
    outOf += (outOf.empty() ? "" : ", ") + bridge + " : jump out-of-" + n.bridge;
    chains += "  chain out-of-" + n.bridge + " {\n    oifname " + bridge + " return\n    drop" + note + "  }\n";
  }
  t += "table ip " + table + " {\n  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
  t += "    oifname vmap { " + into + " }\n";
  if (!outOf.empty()) t += "    iifname vmap { " + outOf + " }\n";
  t += "  }\n" + chains;
  t += "  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
  // Packets staying on the bridge keep their source address, so containers of one network see each
  // other's real addresses.
  for (const auto& n : networks)
    if (n.nat)
      t += "    ip saddr " + n.subnet.toString() + " oifname != " + inQuotes(n.bridge) + " masquerade comment " +
           inQuotes("network " + n.id) + "\n";
  t += "  }\n}\n";
  return t;
}

// Finds the nft program, the option winning over the environment and that over the usual places,
// then lists the tables once to see that the kernel answers. Any failure is kept in missing_
// instead of thrown, and turns apply() and remove() into no-ops.
PacketFilter::PacketFilter(std::string owner, PacketFilterOptions options)
    : owner_(std::move(owner)), table_(std::string(kTablePrefix) + owner_), options_(std::move(options)) {
  if (options_.nft) {
    nft_ = options_.nft->string();
  } else if (const char* named = std::getenv("HOSTSERVICE_NFT")) {
    nft_ = named;
  } else {
    nft_ = detail::findProgram({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
    // A result without a slash is a bare name, meaning that none of the listed paths was found.
    if (nft_.find('/') == std::string::npos) {
      missing_ = "nft is not installed (Debian's package nftables)";
      return;
    }
  }
  if (nft_.empty()) {
    missing_ = "no nft program is named (HOSTSERVICE_NFT is empty)";
    return;
  }
  try {
    auto r = run({nft_, "list", "tables"});
    if (r.status != 0) missing_ = "nft cannot reach the kernel's packet filter (nf_tables): " + trimmed(r.output);
  } catch (const std::exception& e) {
    missing_ = e.what();
  }
}

std::string PacketFilter::tables() const {
  auto r = run({nft_, "list", "tables"});
  if (r.status != 0) throw HostError(ErrorCode::internalError, "nft list tables failed: " + trimmed(r.output));
  return r.output;
}

namespace {

// Returns the first non-blank character, '0' or '1' for the kernel's switch; an empty or
// unreadable file throws.
char readForwarding(const fs::path& path) {
  std::ifstream in(path);
  char c = '?';
  in >> c;
  if (!in) throw HostError(ErrorCode::internalError, "cannot read " + path.string());
  return c;
}

void writeForwarding(const fs::path& path, char value) {
  std::ofstream out(path);
  out << value << '\n';
  // The write reaches the kernel at the flush, so a refusal shows in the stream's state only after
  // it.
  out.flush();
  if (!out) throw HostError(ErrorCode::internalError, "cannot write " + path.string());
}

}  // namespace

void PacketFilter::apply(const std::vector<FilteredNetwork>& networks) {
  if (missing_) return;
  fs::create_directories(options_.forwardingLock.parent_path());
  // Held over the rollback too: reading the switch, deciding and writing it must be one step among
  // the host's stores.
  detail::FileLock lock(options_.forwardingLock, options_.lockWait);
  try {
    applyLocked(networks);
  } catch (...) {
    try {
      // applied_ still holds the last set that went through completely; before the first success
      // it is empty, and this removes the table.
      applyLocked(applied_);
    } catch (const std::exception& e) {
      spdlog::warn("cannot set the networks' earlier packet filter rules again: {}", e.what());
    }
    throw;
  }
}

void PacketFilter::applyLocked(const std::vector<FilteredNetwork>& networks) {
  auto text = filterTransaction(table_, networks);
  const bool nat = std::any_of(networks.begin(), networks.end(), [](const auto& n) { return n.nat; });
  bool switchOn = false, guardAdded = false;
  if (nat && readForwarding(options_.ipForward) == '0') {
    // The guard comes in the same transaction, before forwarding is on.
    guardAdded = !hasLine(tables(), "table ip " + std::string(kGuardTable));
    if (guardAdded) text += guardTransaction();
    switchOn = true;
  }
  auto r = run({nft_, "-f", "-"}, 64 * 1024, &text);
  if (r.status != 0) throw HostError(ErrorCode::internalError, "nft refused the networks' rules: " + trimmed(r.output));
  if (switchOn) {
    try {
      writeForwarding(options_.ipForward, '1');
    } catch (...) {
      // Without forwarding switched on, a guard left here would wrongly record that this code had
      // done so.
      if (guardAdded) run({nft_, "delete", "table", "ip", std::string(kGuardTable)});
      throw;
    }
    spdlog::info("IPv4 forwarding was off: switched it on for the networks' traffic alone (table ip {} drops what "
                 "goes between other interfaces)", kGuardTable);
  }
  acceptForwarding(networks);
  // Recorded after every step that can refuse the networks' rules, so that a failure before this
  // leaves the earlier set for apply() to restore.
  applied_ = networks;
  if (!nat) releaseForwarding();
}

// An accept in the store's own nft table does not overrule a drop in another chain on the same
// hook, so where iptables' FORWARD policy is DROP the bridges need accept rules there too. Rules
// are recognised by a comment carrying the owner, which keeps other stores' rules untouched. An
// empty `networks` removes all of this owner's rules.
void PacketFilter::acceptForwarding(const std::vector<FilteredNetwork>& networks) {
  const auto mark = "hostservice:" + owner_;
  struct Backend {
    std::string name, tool;
  };
  std::vector<Backend> backends;
  // A backend is looked at only where its filter table exists: listing it would make one.
  auto nftTool = detail::findProgram({"/usr/sbin/iptables-nft", "/sbin/iptables-nft"});
  if (nftTool.find('/') != std::string::npos && hasLine(tables(), "table ip filter")) backends.push_back({"iptables-nft", nftTool});
  auto legacyTool = detail::findProgram({"/usr/sbin/iptables-legacy", "/sbin/iptables-legacy"});
  std::ifstream legacyTables("/proc/net/ip_tables_names");
  std::stringstream legacyNames;
  legacyNames << legacyTables.rdbuf();
  if (legacyTool.find('/') != std::string::npos && hasLine(legacyNames.str(), "filter"))
    backends.push_back({"iptables-legacy", legacyTool});
  for (const auto& backend : backends) {
    auto iptables = [&](std::vector<std::string> args) {
      // Waits up to five seconds for the xtables lock if another iptables run holds it.
      args.insert(args.begin(), {backend.tool, "-w", "5", "-t", "filter"});
      auto r = run(args);
      if (r.status != 0) throw HostError(ErrorCode::internalError, detail::describe(args) + " failed: " + trimmed(r.output));
      return r.output;
    };
    bool dropping = false;
    std::vector<std::vector<std::string>> ours;
    for (const auto& line : linesOf(iptables({"-S", "FORWARD"}))) {
      auto words = wordsOf(line);
      if (words == std::vector<std::string>{"-P", "FORWARD", "DROP"}) dropping = true;
      // The comment may be listed with or without quotes, so both forms count as the mark.
      if (words.size() > 2 && words[0] == "-A" &&
          std::any_of(words.begin(), words.end(), [&](const auto& w) { return w == mark || w == inQuotes(mark); }))
        ours.push_back(words);
    }
    // ("-i" or "-o", bridge) of each rule of ours that stays.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& words : ours) {
      auto device = std::find_if(words.begin(), words.end(), [](const auto& w) { return w == "-i" || w == "-o"; });
      // A rule stays while the policy is DROP and its bridge still belongs to a network; once the
      // policy accepts again, all marked rules go.
      const bool wanted = dropping && device != words.end() && device + 1 != words.end() &&
                          std::any_of(networks.begin(), networks.end(), [&](const auto& n) { return n.bridge == *(device + 1); });
      if (wanted) {
        kept.emplace_back(*device, *(device + 1));
        continue;
      }
      // The listing quotes what it would have a shell take as one word.
      std::vector<std::string> remove{"-D", "FORWARD"};
      // Skips the leading "-A FORWARD" and repeats the rest of the rule, because -D finds a rule
      // by its full specification. Quotes are stripped since the arguments are passed as separate
      // words.
      for (auto w = words.begin() + 2; w != words.end(); ++w)
        remove.push_back(w->size() >= 2 && w->front() == '"' && w->back() == '"' ? w->substr(1, w->size() - 2) : *w);
      iptables(remove);
    }
    if (!dropping) continue;
    for (const auto& n : networks) {
      // Checking each direction separately adds just the missing rule, so repeated calls make no
      // duplicates.
      auto has = [&](const char* direction) {
        return std::find(kept.begin(), kept.end(), std::pair<std::string, std::string>{direction, n.bridge}) != kept.end();
      };
      bool added = false;
      if (!has("-o")) {
        // Towards the bridge only replies are accepted; the rule below accepts whatever comes from
        // it, leaving further limits to the store's nft table.
        iptables({"-I", "FORWARD", "1", "-o", n.bridge, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-m",
                  "comment", "--comment", mark, "-j", "ACCEPT"});
        added = true;
      }
      if (!has("-i")) {
        iptables({"-I", "FORWARD", "1", "-i", n.bridge, "-m", "comment", "--comment", mark, "-j", "ACCEPT"});
        added = true;
      }
      if (added)
        spdlog::info("iptables' FORWARD chain ({}) drops what no rule accepts (policy DROP, as Docker Engine leaves it): "
                     "added accept rules for network {} (bridge {}) at its top, marked {}",
                     backend.name, n.id, n.bridge, mark);
    }
  }
}

void PacketFilter::releaseForwarding() {
  auto listing = tables();
  // No guard means forwarding was already on when the networks came, so it is not this code's to
  // switch off.
  if (!hasLine(listing, "table ip " + std::string(kGuardTable))) return;
  auto lines = linesOf(listing);
  if (std::any_of(lines.begin(), lines.end(), isOwnerTable)) return;  // another store still forwards
  // Forwarding goes off before the guard does; the other way round, the host would briefly forward
  // between all its interfaces.
  writeForwarding(options_.ipForward, '0');
  auto r = run({nft_, "delete", "table", "ip", std::string(kGuardTable)});
  if (r.status != 0) spdlog::warn("cannot remove table ip {}: {}", kGuardTable, trimmed(r.output));
  spdlog::info("IPv4 forwarding switched off again, as it was before the networks needed it");
}

void PacketFilter::remove() noexcept {
  if (missing_) return;
  try {
    fs::create_directories(options_.forwardingLock.parent_path());
    detail::FileLock lock(options_.forwardingLock, options_.lockWait);
    // The store's own table must go first, or releaseForwarding() would count it as a store still
    // in need of forwarding.
    if (hasLine(tables(), "table ip " + table_)) {
      auto text = filterTransaction(table_, {});
      auto r = run({nft_, "-f", "-"}, 64 * 1024, &text);
      if (r.status != 0) throw HostError(ErrorCode::internalError, "cannot remove table ip " + table_ + ": " + trimmed(r.output));
    }
    acceptForwarding({});
    applied_.clear();
    releaseForwarding();
  } catch (const std::exception& e) {
    spdlog::warn("cannot take the networks' packet filter rules away: {}", e.what());
  }
}

}  // namespace hostservice::network
