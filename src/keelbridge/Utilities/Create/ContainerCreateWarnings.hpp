#pragma once
// The create answer's warnings: every setting of a create body that holds a value other than
// its default and that the server does not carry out is named, once, in the Docker Engine's
// style. One table lists every key of the body's Config and HostConfig, and the endpoint
// settings of NetworkingConfig; making a setting take effect is changing its row to
// `carriedOut`.
//
// Concurrency: pure functions over a constant table.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Models/CreateContainerRequest.hpp"

namespace keelbridge {

struct ContainerCreateWarnings {
  using Request = Models::CreateContainerRequest;

  struct Setting {
    std::string_view key;  // "HostConfig.CpuShares"; a part of a setting adds its own name
    // True when the body leaves the setting at its default, or at a value that comes to the
    // same here. Only read when the setting is not carried out.
    bool (*isDefault)(const Request&);
    bool carriedOut;
    // The warning for a body that sets it; "{}" stands for `value` of the body.
    std::string_view text;
    std::string (*value)(const Request&);
  };

  static std::span<const Setting> settings();
  // The warnings of the settings that are not carried out, in the table's order.
  static std::vector<std::string> of(const Request& request);
  // `more` appended to `warnings`, leaving out the texts already there.
  static void merge(std::vector<std::string>& warnings, const std::vector<std::string>& more);
};

}  // namespace keelbridge
