// Container list, its filters and the choice of prune candidates: pure steps over the host
// service's records, plus the one list call.

#include "Clients/ClientContainerService.hpp"
#include "Utilities/Server/AppleContainerTimestampResolver.hpp"
#include "Utilities/Bridge/ContainerNameUtility.hpp"
#include "Utilities/Bridge/DockerContainerID.hpp"
#include "Utilities/Bridge/LabelNormalization.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace keelbridge {

using hostservice::RuntimeStatus;
using Container = ClientContainerService::Container;

namespace {

using Records = std::vector<Container>;
using Values = std::vector<std::string>;

// Takes the records by value so that callers can move a list through several filters without
// copying it. The order of the kept records doesn't change.
template <class Pred>
Records keepIf(Records records, Pred pred) {
  records.erase(std::remove_if(records.begin(), records.end(), [&](const Container& c) { return !pred(c); }),
                records.end());
  return records;
}

// Whole-text, case-sensitive comparison. With no values nothing matches, so a status filter
// without values keeps no container.
bool contains(const Values& values, std::string_view text) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

// Every value occurs somewhere in one of the texts.
bool everySubstringFound(const Values& values, const std::vector<std::string>& texts) {
  // A value may match in the middle of a text: "80" is found in "8080/tcp". Different values may
  // be satisfied by different texts, and an empty value list passes every container.
  return std::all_of(values.begin(), values.end(), [&](const std::string& value) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(value) != std::string::npos; });
  });
}

// Built from the published ports, as "containerPort/protocol"; any protocol other than "udp" is
// written as "tcp".
std::vector<std::string> exposedPorts(const Container& c) {
  std::vector<std::string> out;
  for (const auto& p : c.configuration.publishedPorts)
    out.push_back(std::to_string(p.containerPort) + "/" + (p.proto == "udp" ? "udp" : "tcp"));
  return out;
}

// Host port first: host port 8080 mapped to container port 80 gives "8080:80".
std::vector<std::string> publishedPorts(const Container& c) {
  std::vector<std::string> out;
  for (const auto& p : c.configuration.publishedPorts)
    out.push_back(std::to_string(p.hostPort) + ":" + std::to_string(p.containerPort));
  return out;
}

// `label` filter of the list: "key=value" needs that exact value, a bare key needs the key.
bool labelsMatch(const Container& c, const Values& values) {
  const auto& labels = c.configuration.labels;
  return std::all_of(values.begin(), values.end(), [&](const std::string& value) {
    // Only the first "=" separates key from value, so "opts=a=b" asks for the label opts with the
    // value "a=b".
    auto eq = value.find('=');
    if (eq == std::string::npos) return LabelNormalization::filterContainsKey(value, labels);
    auto found = LabelNormalization::filterValue(labels, std::string_view(value).substr(0, eq));
    return found && *found == value.substr(eq + 1);
  });
}

// The reference container of before/since: the first value that finds one decides.
const Container* referenceContainer(const Values& values, const Records& referenceSet) {
  // The order of the values counts before the order of the records: a later value is tried only
  // when no container matches the earlier ones. The returned pointer refers into referenceSet and
  // is valid only as long as that list is unchanged.
  for (const auto& value : values) {
    for (const auto& candidate : referenceSet) {
      const auto& id = candidate.configuration.id;
      if (id == value || id.starts_with(value) || DockerContainerID::hexId(candidate).starts_with(value))
        return &candidate;
    }
  }
  return nullptr;
}

// -1: created before the reference, 1: after, 0: neither.
int creationOrder(const Container& c, const Container& reference) {
  auto mine = AppleContainerTimestampResolver::containerCreationDate(c);
  auto theirs = AppleContainerTimestampResolver::containerCreationDate(reference);
  // Two equal dates give 0, so such a container is neither before nor since the reference; the
  // same holds for the reference itself. If either date is unknown, both are ignored and the
  // native IDs are compared as text to give a stable order.
  if (mine && theirs) return *mine < *theirs ? -1 : (*mine > *theirs ? 1 : 0);
  int cmp = c.configuration.id.compare(reference.configuration.id);
  return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
}

// Applies one filter key. The callers run it once per key on the result of the last run, so
// different keys narrow each other. Within one key, status, id, ancestor, isolation and is-task
// accept a match with any value, while label, expose, publish and network need all of them.
Records filterByKey(Records records, const std::string& key, const Values& values, const Records& referenceSet) {
  if (key == "status")
    return keepIf(std::move(records), [&](const Container& c) {
      return contains(values, ClientContainerService::stateWord(c));
    });
  if (key == "exited")
    return keepIf(std::move(records), [&](const Container& c) {
      return c.status == RuntimeStatus::stopped && (values.empty() || contains(values, "0"));
    });
  if (key == "label") return keepIf(std::move(records), [&](const Container& c) { return labelsMatch(c, values); });
  if (key == "name") {
    // Compiled once, outside the predicate, instead of once per container.
    auto patterns = DockerContainerNameMatcher::compile(values);
    return keepIf(std::move(records), [&](const Container& c) {
      return DockerContainerNameMatcher::passes(patterns, c.configuration.id);
    });
  }
  if (key == "id")
    return keepIf(std::move(records), [&](const Container& c) {
      // The native ID must match as a whole, whereas a prefix is enough for the Docker ID: a value
      // of "3f2a" finds every container whose hex ID begins with it.
      if (contains(values, c.configuration.id)) return true;
      auto hex = DockerContainerID::hexId(c);
      return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return hex.starts_with(v); });
    });
  if (key == "ancestor")
    return keepIf(std::move(records), [&](const Container& c) { return contains(values, c.configuration.image.reference); });
  if (key == "before" || key == "since") {
    const Container* reference = referenceContainer(values, referenceSet);
    // When no value names a known container, the answer is an empty list, not an error and not the
    // unfiltered list.
    if (!reference) return {};
    // The reference may live in `records`: compare against a copy.
    Container ref = *reference;
    // Matches the result of creationOrder: -1 keeps the older containers for "before", 1 the newer
    // ones for "since".
    int wanted = key == "before" ? -1 : 1;
    return keepIf(std::move(records), [&](const Container& c) { return creationOrder(c, ref) == wanted; });
  }
  if (key == "volume") return {};
  if (key == "expose")
    return keepIf(std::move(records), [&](const Container& c) { return everySubstringFound(values, exposedPorts(c)); });
  if (key == "publish")
    return keepIf(std::move(records), [&](const Container& c) { return everySubstringFound(values, publishedPorts(c)); });
  if (key == "isolation")
    return keepIf(std::move(records), [&](const Container& c) {
      // Each container has exactly one isolation word, derived from its platform: linux counts as
      // "process", any other system as "hyperv".
      return contains(values, c.configuration.platform.os == "linux" ? "process" : "hyperv");
    });
  if (key == "is-task")
    return keepIf(std::move(records), [&](const Container& c) {
      // The presence of the swarm task label decides; its value isn't looked at.
      return contains(values, c.configuration.labels.count(ClientContainerService::swarmTaskLabel) ? "true" : "false");
    });
  // Without values the filter changes nothing. Otherwise the container must be attached to every
  // named network, each compared by its exact name.
  if (key == "network" && !values.empty())
    return keepIf(std::move(records), [&](const Container& c) {
      if (c.networks.empty()) return false;
      return std::all_of(values.begin(), values.end(), [&](const std::string& v) {
        return std::any_of(c.networks.begin(), c.networks.end(), [&](const auto& a) { return a.network == v; });
      });
    });
  // `health` is evaluated by the list route; unknown keys change nothing.
  return records;
}

// ---- prune filters

// An `until` value: an internet date-time without fractional seconds, else a whole-text
// floating-point number of seconds since 1970.
std::optional<AppleContainerTimestampResolver::Date> untilDate(const std::string& text) {
  // A date with a fraction skips this step, and the number parser below then rejects it because it
  // stops at the first "-".
  if (text.find('T') != std::string::npos && text.find('.') == std::string::npos)
    if (auto date = AppleContainerTimestampResolver::iso8601Date(text)) return date;
  // strtod would skip leading white space by itself, so " 5" has to be refused here for the whole
  // text to count.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // strtod sets errno only on failure, so an old value must be cleared for the ERANGE test to mean
  // anything.
  errno = 0;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text: "1700000000" passes, while "10m" stops after
  // the 10 and is refused. The finite test is needed because strtod also accepts "inf" and "nan".
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(seconds)) return std::nullopt;
  return AppleContainerTimestampResolver::Date(
      std::chrono::duration_cast<AppleContainerTimestampResolver::Date::duration>(std::chrono::duration<double>(seconds)));
}

std::optional<std::string> labelLookup(const LabelNormalization::Labels& labels, std::string_view key) {
  return LabelNormalization::filterValue(labels, key);
}

bool pruneLabelPasses(const LabelNormalization::Labels& labels, const std::string& value) {
  // Must be tested before "=", because "env!=prod" also contains an equals sign and would be read
  // as the key "env!".
  if (auto ne = value.find("!="); ne != std::string::npos) {
    auto found = labelLookup(labels, std::string_view(value).substr(0, ne));
    auto expected = value.substr(ne + 2);
    // "env!=" with nothing after it passes only containers without the label. "env!=prod" passes
    // those without it and also those where it has another value.
    if (expected.empty()) return !found;
    return !found || *found != expected;
  }
  if (auto eq = value.find('='); eq != std::string::npos) {
    auto found = labelLookup(labels, std::string_view(value).substr(0, eq));
    return found && *found == value.substr(eq + 1);
  }
  return LabelNormalization::filterContainsKey(value, labels);
}

}  // namespace

std::string_view ClientContainerService::stateWord(const Container& container) {
  // The order matters: a dead reason overrides whatever status the host reports. Next, a stopped
  // container with no start date has never run, so it is "created" and not "exited".
  if (container.deadReason) return "dead";
  if (container.status == RuntimeStatus::stopped && !container.startedDate) return "created";
  return statusWord(container.status);
}

// A container that is still stopping already counts as "exited". The return after the switch
// covers values outside the enumeration.
std::string_view ClientContainerService::statusWord(RuntimeStatus status) {
  switch (status) {
    case RuntimeStatus::unknown: return "created";
    case RuntimeStatus::running: return "running";
    case RuntimeStatus::stopped:
    case RuntimeStatus::stopping: return "exited";
  }
  return "created";
}

// The role label alone doesn't hide a container; its value must be the DNS role.
std::vector<Container> ClientContainerService::withoutDNSSidecars(std::vector<Container> containers) {
  return keepIf(std::move(containers), [](const Container& c) {
    auto it = c.configuration.labels.find(roleLabel);
    return it == c.configuration.labels.end() || it->second != dnsRole;
  });
}

bool ClientContainerService::namesPluginLabel(const std::vector<std::string>& labelFilters) {
  return std::any_of(labelFilters.begin(), labelFilters.end(), [](const std::string& value) {
    auto cut = value.find("!=");
    // For "key!=value" the cut must fall before the "!", so that form is looked for first. For a
    // bare key the cut stays npos, and substr then yields the whole text.
    if (cut == std::string::npos) cut = value.find('=');
    return std::string_view(value).substr(0, cut) == pluginLabel;
  });
}

// Plugin containers are hidden unless a label filter mentions the plugin label. It is enough that
// the key is named; whether the filter then matches is decided later.
std::vector<Container> ClientContainerService::withoutPluginContainers(
    std::vector<Container> containers, const std::optional<std::vector<std::string>>& labelFilters) {
  if (labelFilters && namesPluginLabel(*labelFilters)) return containers;
  return keepIf(std::move(containers), [](const Container& c) { return !c.configuration.labels.count(pluginLabel); });
}

std::vector<Container> ClientContainerService::listing(std::vector<Container> containers, bool showAll,
                                                       const DockerFilters& filters) {
  auto label = filters.find("label");
  const bool keepPlugins = label != filters.end() && namesPluginLabel(label->second);
  // "before" and "since" find their reference among every container, also those dropped here.
  Records referenceSet;
  // The copy is made only when one of these filters needs it, and it must come before the move
  // below, which empties the source list.
  if (filters.count("before") || filters.count("since")) referenceSet = containers;
  auto records = keepIf(std::move(containers), [&](const Container& c) {
    return (keepPlugins || !c.configuration.labels.count(pluginLabel)) && (showAll || c.status == RuntimeStatus::running);
  });
  for (const auto& [key, values] : filters) {
    // Filters only remove records, so nothing can come back once the list is empty.
    if (records.empty()) break;
    records = filterByKey(std::move(records), key, values, referenceSet);
  }
  return records;
}

// Filters alone, without the plugin and running-only rules of listing. An empty allContainers
// means that before and since look for their reference in the given list itself.
std::vector<Container> ClientContainerService::filterContainers(const std::vector<Container>& containers,
                                                                const DockerFilters& filters,
                                                                const std::vector<Container>& allContainers) {
  const auto& referenceSet = allContainers.empty() ? containers : allContainers;
  auto records = containers;
  for (const auto& [key, values] : filters) {
    if (records.empty()) break;
    records = filterByKey(std::move(records), key, values, referenceSet);
  }
  return records;
}

std::vector<Container> ClientContainerService::applyFilters(const std::vector<Container>& containers,
                                                            const DockerFilters& filters,
                                                            const std::vector<Container>& allContainers) const {
  return filterContainers(containers, filters, allContainers);
}

// Starts from the stopped containers, which include those that were created but never started, and
// narrows them by the until and label filters. A container that is still stopping is no candidate.
std::vector<Container> ClientContainerService::pruneCandidates(const std::vector<Container>& containers,
                                                               const DockerFilters& filters) {
  std::optional<std::vector<std::string>> labelFilters;
  if (auto it = filters.find("label"); it != filters.end()) labelFilters = it->second;
  auto records = keepIf(withoutPluginContainers(containers, labelFilters),
                        [](const Container& c) { return c.status == RuntimeStatus::stopped; });
  for (const auto& [key, values] : filters) {
    if (key == "until") {
      // Values that can't be read are dropped. If none is left, no container passes, so a mistyped
      // until prunes nothing instead of everything.
      std::vector<AppleContainerTimestampResolver::Date> cutoffs;
      for (const auto& v : values)
        if (auto d = untilDate(v)) cutoffs.push_back(*d);
      records = keepIf(std::move(records), [&](const Container& c) {
        auto created = AppleContainerTimestampResolver::containerCreationDate(c);
        // Without a known creation date the container can't be shown to be old enough, so it is
        // kept.
        if (!created) return false;
        // One cutoff is enough, so with several values the latest one decides.
        return std::any_of(cutoffs.begin(), cutoffs.end(), [&](const auto& cutoff) { return *created < cutoff; });
      });
    } else if (key == "label") {
      // All label values must hold. Unlike the list's label filter, this one also understands
      // "!=".
      records = keepIf(std::move(records), [&](const Container& c) {
        return std::all_of(values.begin(), values.end(),
                           [&](const std::string& v) { return pruneLabelPasses(c.configuration.labels, v); });
      });
    }
  }
  return records;
}

boost::asio::awaitable<std::vector<Container>> ClientContainerService::listAll() {
  auto listCall = [](hostservice::ContainerClient& client) { return client.list(); };
  co_return co_await containerClient_->withClient(listCall);
}

boost::asio::awaitable<std::vector<Container>> ClientContainerService::list(bool showAll, DockerFilters filters) {
  auto listed = co_await listAll();
  // Sidecars go before the filters run, so they can't serve as the reference of before or since
  // either.
  auto all = withoutDNSSidecars(std::move(listed));
  co_return listing(std::move(all), showAll, filters);
}

}  // namespace keelbridge
