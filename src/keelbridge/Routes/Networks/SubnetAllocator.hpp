#pragma once
// Pinned /24 subnets for new networks: 192.168.X.0/24 with X from 254 down to 16, skipping
// the third octets of the 192.168 subnets already in use. Pure functions.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace keelbridge::SubnetAllocator {

// The first candidate whose third octet is neither used nor excluded; none when all are taken.
std::optional<std::string> nextFreeSubnet(const std::vector<std::string>& usedSubnets, const std::set<int>& excluded);
// The third octet of a 192.168 address or subnet text; none otherwise.
std::optional<int> thirdOctet(std::string_view subnet);

}  // namespace keelbridge::SubnetAllocator
