/*
 * Helpers that turn request parameters and client failures into values or HttpErrors, so that the
 * container routes answer alike. The parameter readers return none for an absent parameter and
 * throw 400 for a malformed one. The look-ups and runBridgeCall translate the client's error
 * kinds; lookUp lets unmapped errors through, while runBridgeCall logs them and answers 500.
 */
#include "Routes/Containers/ContainerRouteSupport.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <spdlog/spdlog.h>

#include <hostservice/Error.hpp>

#include "Clients/ClientContainerProtocol.hpp"
#include "Clients/ClientServiceSupport.hpp"
#include "Http/HttpError.hpp"

namespace keelbridge::ContainerRouteSupport {

std::string requiredId(const Http::Request& request, const char* missing) {
  auto id = request.parameter("id");
  if (!id || id->empty()) throw Http::HttpError(400, missing);
  return *id;
}

std::optional<bool> queryFlag(const Http::Request& request, std::string_view key) {
  auto text = request.query(key);
  if (!text) return std::nullopt;
  std::string lower = *text;
  // The lambda takes unsigned char because tolower is undefined for negative char values, which
  // bytes outside ASCII can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "1" || lower == "true" || lower == "on") return true;
  if (lower == "0" || lower == "false") return false;
  // A parameter that is present but empty also ends here, and the message quotes the text as the
  // client sent it, not in lower case.
  throw Http::HttpError(400, fmt::format("Value of query parameter '{}' is not a valid boolean: {}", key, *text));
}

std::optional<std::int64_t> queryInteger(const Http::Request& request, std::string_view key, std::int64_t minimum,
                                         std::int64_t maximum) {
  auto text = request.query(key);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // from_chars accepts a minus but no plus sign, so a leading plus is skipped by hand: "+5" reads
  // as 5.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Numbers too large for 64 bits are reported here as invalid; the range message below is for
  // values that parse but miss the caller's limits.
  if (text->empty() || ec != std::errc() || ptr != end)
    throw Http::HttpError(400, fmt::format("Value of query parameter '{}' is not a valid integer: {}", key, *text));
  if (value < minimum || value > maximum)
    throw Http::HttpError(400, fmt::format("Value of query parameter '{}' is out of range: {}", key, *text));
  return value;
}

std::optional<std::int64_t> queryTimeout(const Http::Request& request) {
  // Negative values are let through: "-1" gives -1, while "2147483648" is one above the maximum
  // and answers 400.
  return queryInteger(request, "t", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
}

std::string ambiguousReason(const ClientContainerError& error) {
  return fmt::format("ambiguous container reference {}: matches {}", error.reference(), fmt::join(error.matches(), ", "));
}

// The id is taken by value, so the coroutine owns the text across its suspension and can still
// name it in the 404.
boost::asio::awaitable<hostservice::ContainerSnapshot> lookUp(ClientContainerProtocol& client, std::string id) {
  std::optional<hostservice::ContainerSnapshot> found;
  try {
    found = co_await client.getContainer(id);
  } catch (const ClientContainerError& error) {
    if (error.kind() == ClientContainerError::Kind::ambiguousId) throw Http::HttpError(400, ambiguousReason(error));
    // A notFound error falls through to the same 404 as an empty result, so callers see one answer
    // for both.
    if (error.kind() != ClientContainerError::Kind::notFound) throw;
  }
  if (!found) throw Http::HttpError(404, "No such container: " + id);
  co_return std::move(*found);
}

boost::asio::awaitable<std::optional<hostservice::ContainerSnapshot>> tryLookUp(ClientContainerProtocol& client,
                                                                                std::string id) {
  try {
    co_return co_await client.getContainer(id);
  } catch (...) {
    co_return std::nullopt;
  }
}

std::string errorText(std::exception_ptr error) { return exceptionText(error); }

// Must be given a non-null exception, as rethrow_exception requires one. The inner throw passes
// the current exception on with its type intact, so callers can still catch it by kind.
void rethrowRefusalAs400(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const hostservice::HostError& e) {
    if (e.code() == hostservice::ErrorCode::invalidArgument || e.code() == hostservice::ErrorCode::unsupported)
      throw Http::HttpError(400, e.message());
    throw;
  }
}

// The arguments are taken by value, so the coroutine keeps its own copies while the call is
// pending. What the callable itself captured by reference must be kept alive by the caller.
boost::asio::awaitable<void> runBridgeCall(std::function<boost::asio::awaitable<void>()> call, std::string id,
                                           std::string verb, std::shared_ptr<spdlog::logger> logger) {
  std::exception_ptr failure;
  try {
    co_await call();
  } catch (const ClientContainerError& error) {
    // These answers are not logged: they leave the function at once, whereas other failures are
    // stored and handled after the try block.
    if (error.kind() == ClientContainerError::Kind::notFound) throw Http::HttpError(404, "No such container: " + id);
    if (error.kind() == ClientContainerError::Kind::ambiguousId) throw Http::HttpError(400, ambiguousReason(error));
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const auto text = errorText(failure);
  if (logger) logger->error("Failed to {} container {}: {}", verb, id, text);
  throw Http::HttpError(500, "Failed to " + verb + " container: " + text);
}

}  // namespace keelbridge::ContainerRouteSupport
