/*
 * Turns a login request into a call of the registry client and maps each outcome to a JSON answer.
 * The body is decoded before the content type is looked at, so a decoding failure is logged
 * whatever the type, and the checks after it decide the status. Errors are first stored in
 * optionals and then answered in one place, with details going to the log and mostly fixed texts
 * to the caller.
 */
#include "Routes/Registry/AuthRoute.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "Clients/ClientRegistryService.hpp"
#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/Auth.hpp"
#include "Models/DecodingError.hpp"

namespace keelbridge {

namespace {

// {"message": "<text>"} with the text escaped.
Http::Response messageAnswer(unsigned status, const std::string& text) {
  return Http::Response::jsonText(status, "{\"message\": " + nlohmann::json(text).dump() + "}");
}

bool isJsonContentType(std::optional<std::string_view> contentType) {
  if (!contentType) return false;
  // Parameters and the spaces before them are cut off: "Application/JSON ; charset=utf-8" ends up
  // as "application/json".
  auto type = contentType->substr(0, contentType->find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  std::string lowered(type);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "application/json";
}

// The decoder's description without the one body character it may quote: that character can
// belong to a password.
std::string withoutExcerpt(std::string text) {
  // Everything from the first space followed by a single quote is dropped, including any text
  // after the quoted character.
  if (auto quote = text.find(" '"); quote != std::string::npos) text.erase(quote);
  return text;
}

// An empty string counts as missing, just like an absent key.
bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

RouteHandler AuthRoute::handler(std::shared_ptr<ClientRegistryProtocol> client) {
  return [client](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    auto body = co_await request.collectBody();
    if (body.empty()) co_return messageAnswer(400, "Request body is required");

    // The codec's messages name an offset and a key path, never the body's text: the body
    // holds a password.
    std::optional<Models::DecodingError> decodeFailure;
    // This pass only finds out whether the body decodes; its result is thrown away.
    try {
      (void)Models::decode<Models::AuthConfig>(body);
    } catch (const Models::DecodingError& e) {
      decodeFailure = e;
    }
    if (decodeFailure) logger->error("Failed to decode content from buffer: {}", withoutExcerpt(decodeFailure->what()));
    // Only a JSON body is decoded; a malformed one is the client's fault, any other failure not.
    if (!isJsonContentType(request.header("Content-Type"))) co_return messageAnswer(500, "Internal server error");
    // Checked after the content type, so malformed JSON sent under another type gets 500, not 400.
    if (decodeFailure && decodeFailure->kind() == Models::DecodingError::Kind::invalidJson)
      co_return messageAnswer(400, "Invalid JSON: " + withoutExcerpt(decodeFailure->detail()));
    if (decodeFailure) co_return messageAnswer(500, "Internal server error");

    // Both earlier returns are behind us, so this second decode works on a body that has already
    // decoded once.
    auto config = Models::decode<Models::AuthConfig>(body);
    if (missing(config.username) || missing(config.password) || missing(config.serveraddress))
      co_return messageAnswer(401, "Username, password, and server address are required");

    std::optional<ClientRegistryError> registryError;
    std::optional<std::string> otherError;
    std::string token;
    try {
      // The check above guarantees that the three optionals hold non-empty values here.
      token = co_await client->login(*config.serveraddress, *config.username, *config.password, *logger);
    } catch (const ClientRegistryError& e) {
      registryError = e;
    } catch (const std::exception& e) {
      otherError = e.what();
    }
    if (registryError) {
      switch (registryError->kind()) {
        case ClientRegistryError::Kind::invalidCredentials:
          co_return messageAnswer(400, "Invalid credentials format");
        case ClientRegistryError::Kind::storageError:
          logger->error("Failed to store credentials: {}", registryError->message());
          co_return messageAnswer(500, "Failed to store credentials");
        default:
          // Kinds without an answer of their own join the unexpected errors below: the text is
          // logged, and the caller sees only a general 500.
          otherError = registryError->what();
      }
    }
    if (otherError) {
      logger->error("Unexpected registry error: {}", *otherError);
      co_return messageAnswer(500, "Internal server error");
    }
    Models::AuthResponse answer{"Login Succeeded", token};
    co_return Http::Response::jsonText(200, Models::encode(answer));
  };
}

}  // namespace keelbridge
