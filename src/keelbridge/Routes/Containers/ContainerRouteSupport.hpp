#pragma once
// What the container routes share: the path ID, query flags and numbers read the framework's
// way, the look-up with its Docker answers (404, 400 for an ambiguous prefix) and error texts.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <hostservice/Container.hpp>

#include "Http/Request.hpp"

namespace spdlog {
class logger;
}

namespace keelbridge {

class ClientContainerError;
class ClientContainerProtocol;

namespace ContainerRouteSupport {

// The path parameter "id"; HttpError 400 with `missing` when absent or empty.
std::string requiredId(const Http::Request& request, const char* missing = "Missing container ID");

// A query boolean: "1", "true", "on" are true, "0", "false" false, in any letter case;
// anything else is HttpError 400. None when absent.
std::optional<bool> queryFlag(const Http::Request& request, std::string_view key);
// A query integer; HttpError 400 when it is not one or lies outside [minimum, maximum].
std::optional<std::int64_t> queryInteger(const Http::Request& request, std::string_view key, std::int64_t minimum,
                                         std::int64_t maximum);
// `t` of stop and restart: whole seconds within the signed 32-bit range.
std::optional<std::int64_t> queryTimeout(const Http::Request& request);

// "ambiguous container reference <ref>: matches <a>, <b>"
std::string ambiguousReason(const ClientContainerError& error);

// The container by reference, or HttpError 404 "No such container: <id>" / 400 ambiguous.
// Other failures pass on.
boost::asio::awaitable<hostservice::ContainerSnapshot> lookUp(ClientContainerProtocol& client, std::string id);
// The same without errors: none on any failure.
boost::asio::awaitable<std::optional<hostservice::ContainerSnapshot>> tryLookUp(ClientContainerProtocol& client,
                                                                                std::string id);

// The text of a failure, for logs and 500 answers.
std::string errorText(std::exception_ptr error);

// Rethrows the failure: the host service's refusal of what the client asked (an invalid
// argument, something unsupported) as HttpError 400 with the refusal's own text, any other
// failure unchanged.
[[noreturn]] void rethrowRefusalAs400(std::exception_ptr error);

// Runs a bridge operation on the container `id`: notFound answers 404 "No such container: id",
// an ambiguous prefix 400, anything else is logged ("Failed to <verb> container <id>: ...") and
// answers 500 "Failed to <verb> container: <error>".
boost::asio::awaitable<void> runBridgeCall(std::function<boost::asio::awaitable<void>()> call, std::string id,
                                           std::string verb, std::shared_ptr<spdlog::logger> logger);

}  // namespace ContainerRouteSupport

}  // namespace keelbridge
