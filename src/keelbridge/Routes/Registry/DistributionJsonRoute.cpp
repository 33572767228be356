/*
 * Answers what a registry knows about an image name, using credentials taken from the request when
 * they are usable. The header passes through decodeRegistryAuth and registryAuth, and each problem
 * on the way yields no credentials instead of an error. The inspection's result is encoded as
 * JSON, while its failure goes through abort, which picks the HTTP status and builds the exception
 * for the handler to throw.
 */
#include "Routes/Registry/DistributionJsonRoute.hpp"

#include <nlohmann/json.hpp>

#include "Clients/ClientServiceSupport.hpp"
#include "Clients/RegistryDistributionProvider.hpp"
#include "Http/HttpError.hpp"
#include "Http/Response.hpp"

namespace keelbridge {

namespace {

// Gives 0 to 63, or -1 for a character outside the alphabet; '=' is one of those, so the caller
// must deal with padding first.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 of a padded text: any other character fails.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // Padding counts only in the last group, at its fourth place, or at its third when the
      // fourth is '=' too: "QQ==" passes, "Q=Q=" fails.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0 || (values[k] = base64Value(c)) < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. "QUI=" gives 16, 20, 8 and 0, so 0x414200, and with one
    // padding character the bytes "AB" are kept.
    std::uint32_t group = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> DistributionJsonRoute::decodeRegistryAuth(std::string_view header) {
  std::string text(header);
  // The URL-safe letters become the standard ones and the padding is filled up, so "QUI" is
  // decoded as "QUI=". A length of 4n+1 gets three '=' and is then refused by decodeBase64.
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  auto bytes = decodeBase64(text);
  if (!bytes) return std::nullopt;
  // With exceptions switched off, a parse failure gives a discarded value, which is not an object
  // and so ends in the return below.
  auto json = nlohmann::json::parse(*bytes, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto username = json.find("username");
  auto password = json.find("password");
  if (username == json.end() || password == json.end() || !username->is_string() || !password->is_string())
    return std::nullopt;
  return std::make_pair(username->get<std::string>(), password->get<std::string>());
}

std::optional<hostservice::registry::BasicAuthentication> DistributionJsonRoute::registryAuth(
    const Http::Request& request) {
  auto header = request.header("X-Registry-Auth");
  if (!header || header->empty()) return std::nullopt;
  auto decoded = decodeRegistryAuth(*header);
  // An empty password is let through; only an empty user name voids the credentials.
  if (!decoded || decoded->first.empty()) return std::nullopt;
  return hostservice::registry::BasicAuthentication{decoded->first, decoded->second};
}

std::exception_ptr DistributionJsonRoute::abort(const std::exception_ptr& error, const std::string& reference) {
  using hostservice::registry::RegistryError;
  // Rethrowing is how the stored exception's type is found out; each branch returns an exception
  // and throws none on purpose.
  try {
    std::rethrow_exception(error);
  } catch (const RegistryError& e) {
    // Tested before the status codes, so this kind gives 500 whatever status the error carries.
    if (e.kind() == RegistryError::Kind::insecureCredentials)
      return std::make_exception_ptr(Http::HttpError(500, e.message() + " (" + reference + ")"));
    if (e.status() == 401 || e.status() == 403)
      return std::make_exception_ptr(Http::HttpError(
          401, "access to " + reference + " is denied: " + e.reason().value_or("authentication required")));
    if (e.status() == 404) return std::make_exception_ptr(Http::HttpError(404, "manifest unknown: " + reference));
    return std::make_exception_ptr(Http::HttpError(500, e.message()));
  } catch (const Http::HttpError&) {
    // Already an HTTP failure, so its status and text are kept.
    return error;
  } catch (...) {
    return std::make_exception_ptr(
        Http::HttpError(500, "distribution inspect of " + reference + " failed: " + exceptionText(error)));
  }
}

RouteHandler DistributionJsonRoute::handler(std::shared_ptr<DistributionInspectProviding> inspectProvider) {
  return [inspectProvider](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto name = request.parameter("name");
    if (!name || name->empty()) throw Http::HttpError(400, "Missing image reference");
    auto authentication = registryAuth(request);
    std::exception_ptr failure;
    try {
      auto answer = co_await inspectProvider->inspect(*name, std::move(authentication));
      co_return Http::Response::jsonText(200, Models::encode(answer));
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached only after a failure, since the success path has returned inside the try.
    std::rethrow_exception(abort(failure, *name));
  };
}

}  // namespace keelbridge
