#include "Routes/Containers/ContainerStartRoute.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Utilities/LabelNormalization.hpp"

namespace keelbridge {

namespace {

std::vector<std::string> dnsAddresses(const hostservice::ContainerSnapshot& container) {
  std::vector<std::string> out;
  for (const auto& attachment : container.networks) {
    auto address = attachment.ipv4Address.substr(0, attachment.ipv4Address.find('/'));
    if (!address.empty()) out.push_back(std::move(address));
  }
  return out;
}

std::vector<std::string> dnsNames(const hostservice::ContainerSnapshot& container) {
  auto labels = LabelNormalization::restore(container.configuration.labels);
  std::vector<std::string> names{container.configuration.id};
  if (auto it = labels.find("keelbridge.dns.names"); it != labels.end()) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto piece = rest.substr(0, comma);
      if (!piece.empty()) names.emplace_back(piece);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  auto service = labels.find("com.docker.compose.service");
  if (service != labels.end() && !service->second.empty()) {
    names.push_back(service->second);
    auto project = labels.find("com.docker.compose.project");
    if (project != labels.end() && !project->second.empty()) names.push_back(service->second + "." + project->second);
  }
  return names;
}

}  // namespace

void ContainerStartRoute::registerDNSAliasesOnResume(const hostservice::ContainerSnapshot& container,
                                                     KeelbridgeDNSServer& dnsServer, spdlog::logger& logger) {
  auto addresses = dnsAddresses(container);
  if (addresses.empty()) return;
  for (const auto& name : dnsNames(container))
    for (const auto& address : addresses) dnsServer.registerName(name, address);
  logger.info("[dns] re-registered '{}' → {} on resume", container.configuration.id, fmt::join(addresses, ", "));
}

}  // namespace keelbridge
