#pragma once
// The container look-up the stream routes share: a reference through the bridge under the
// look-up admission, and the 400 answer of an ambiguous reference.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Http/HttpError.hpp"

namespace keelbridge {

// getContainerWithoutPreparationWait(reference) while holding the look-up admission.
boost::asio::awaitable<std::optional<hostservice::ContainerSnapshot>> lookUpContainer(ClientContainerProtocol& client,
                                                                                     const std::string& reference);
// The same; an ambiguous reference answers 400 "ambiguous container reference <ref>: matches
// <id>, <id>".
boost::asio::awaitable<std::optional<hostservice::ContainerSnapshot>> lookUpContainerMappingAmbiguity(
    ClientContainerProtocol& client, const std::string& reference);

}  // namespace keelbridge
