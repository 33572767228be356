/*
 * Picks a free 192.168.X.0/24 by collecting the third octets in use and counting down to the first
 * gap.
 */
#include "Routes/Networks/SubnetAllocator.hpp"

#include <charconv>

namespace keelbridge::SubnetAllocator {

std::optional<int> thirdOctet(std::string_view subnet) {
  subnet = subnet.substr(0, subnet.find('/'));
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= subnet.size();) {
    auto dot = subnet.find('.', start);
    if (dot == std::string_view::npos) dot = subnet.size();
    if (dot > start) pieces.push_back(subnet.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() < 4 || pieces[0] != "192" || pieces[1] != "168") return std::nullopt;
  auto piece = pieces[2];
  // std::from_chars accepts no leading plus sign, so one is removed first.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  int value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> nextFreeSubnet(const std::vector<std::string>& usedSubnets, const std::set<int>& excluded) {
  std::set<int> blocked = excluded;
  for (const auto& subnet : usedSubnets)
    if (auto octet = thirdOctet(subnet)) blocked.insert(*octet);
  for (int x = 254; x >= 16; --x)
    if (!blocked.count(x)) return "192.168." + std::to_string(x) + ".0/24";
  return std::nullopt;
}

}  // namespace keelbridge::SubnetAllocator
