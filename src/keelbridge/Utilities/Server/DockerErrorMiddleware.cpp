/*
 * Runs the rest of the handler chain and turns its failures, returned or thrown, into JSON bodies
 * that have a message. A returned error keeps its status and headers, and its body is kept or
 * extended where it is already a JSON object. A thrown HttpError supplies status and reason, while
 * other exceptions become a 500, except a recognised cancellation, which is passed on.
 */
#include "Utilities/Server/DockerErrorMiddleware.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "Http/HttpError.hpp"

namespace keelbridge {

namespace {

// Besides broken sequences this refuses overlong forms, surrogates and values above 0x10FFFF. E2
// 82 AC gives 2, then 0x82, then 0x20AC and passes; C0 80 gives 0, which is below 0x80, and fails.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text, which also keeps the loop below in
    // bounds.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

Http::Response DockerErrorMiddleware::makeDockerError(unsigned status, const std::string& message, Http::Headers headers) {
  Http::Response response(status, std::move(headers));
  response.headers.set("Content-Type", "application/json");
  nlohmann::ordered_json body;
  body["message"] = message;
  body["error"] = true;
  body["reason"] = message;
  // With the replace handler, invalid UTF-8 in the message becomes U+FFFD; the default would throw
  // while the error is being rendered.
  response.setBody(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return response;
}

Http::Response DockerErrorMiddleware::ensureMessageField(Http::Response response) {
  if (response.bodyKind() != Http::Response::BodyKind::bytes || response.body().empty())
    return makeDockerError(response.status, "error", std::move(response.headers));
  const std::string& bytes = response.body();
  auto parsed = nlohmann::ordered_json::parse(bytes, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    // Any type of value counts here, and the answer goes back untouched.
    if (parsed.contains("message")) return response;
    auto reason = parsed.find("reason");
    // {"reason": "no such image"} gains a message with the same text, and its other fields stay.
    parsed["message"] = (reason != parsed.end() && reason->is_string()) ? reason->get<std::string>() : "error";
    Http::Response rewritten(response.status, std::move(response.headers));
    rewritten.headers.set("Content-Type", "application/json");
    rewritten.setBody(parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return rewritten;
  }
  // Plain text, or JSON that is not an object, becomes the message as a whole.
  std::string text = isValidUtf8(bytes) ? bytes : "error";
  return makeDockerError(response.status, text, std::move(response.headers));
}

Http::awaitable<Http::Response> DockerErrorMiddleware::respond(Http::Request& request, Http::Next next) {
  unsigned status = 500;
  std::string text;
  try {
    auto response = co_await next(request);
    if (response.status >= 400) co_return ensureMessageField(std::move(response));
    co_return response;
  } catch (const Http::HttpError& e) {
    status = e.status();
    text = e.reason();
  } catch (const std::exception& e) {
    // Cancellation has to keep unwinding; an answer made from it would hide that the request was
    // stopped.
    if (Http::isCancellation(std::current_exception())) throw;
    text = e.what();
  } catch (...) {
    text = "Internal Server Error";
  }
  request.logger()->debug("DockerErrorMiddleware: rendering {} as Docker error: {}", status, text);
  co_return makeDockerError(status, text);
}

}  // namespace keelbridge
