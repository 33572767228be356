/*
 * Logs requests and turns exceptions from the rest of the chain into JSON answers. Both
 * middlewares call next() for the actual answer, and both pass the target through loggableTarget()
 * before it reaches a log line.
 */
#include "Http/Middleware.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "Http/HttpError.hpp"

namespace keelbridge::Http {

bool isCancellation(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined, so it is answered first.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {

bool carriesSecret(std::string_view encodedKey) {
  // Decoding comes first so that "t%6Fken" is matched as "token"; a key with a broken escape is
  // checked as it stands.
  std::string key = Request::percentDecode(encodedKey, true).value_or(std::string(encodedKey));
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view marks[] = {"buildarg", "auth", "token", "password", "passwd",
                                               "secret", "credential", "registry"};
  for (auto mark : marks)
    if (key.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace

// With the query on, "/build?t=a&token=xyz#f" becomes "/build?t=a&token=***": the fragment is
// dropped, and keys stay in their encoded form.
std::string loggableTarget(std::string_view target, bool withQuery) {
  auto mark = target.find_first_of("?#");
  std::string out(target.substr(0, mark));
  if (!withQuery || mark == std::string_view::npos || target[mark] != '?') return out;
  auto query = target.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  out += '?';
  bool first = true;
  while (true) {
    auto end = query.find('&');
    auto item = query.substr(0, end);
    if (!first) out += '&';
    first = false;
    auto equals = item.find('=');
    auto key = item.substr(0, equals);
    if (equals != std::string_view::npos && carriesSecret(key)) {
      out += key;
      out += "=***";
    } else {
      out += item;
    }
    // Tested after the item is written, so a trailing "&" survives as an empty last item.
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return out;
}

// Logs before calling next(), so a request whose handler throws is still recorded.
awaitable<Response> RequestLoggingMiddleware::respond(Request& request, Next next) {
  auto logger = request.logger();
  if (logger->should_log(spdlog::level::debug))
    logger->debug("{} {}", request.method(), loggableTarget(request.target(), true));
  else if (logger->should_log(spdlog::level::info))
    logger->info("{} {}", request.method(), loggableTarget(request.target(), false));
  co_return co_await next(request);
}

Response ErrorRenderingMiddleware::render(unsigned status, const std::string& reason) {
  nlohmann::ordered_json body;
  body["error"] = true;
  body["reason"] = reason;
  // The replace handler substitutes invalid UTF-8 in the reason; the default one would throw while
  // the error is being rendered.
  return Response::jsonText(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

awaitable<Response> ErrorRenderingMiddleware::respond(Request& request, Next next) {
  unsigned status = 500;
  std::string reason;
  try {
    co_return co_await next(request);
  } catch (const HttpError& e) {
    status = e.status();
    reason = e.reason();
  } catch (const std::exception& e) {
    // Must stay inside the handler, where a bare throw passes the original exception on.
    if (isCancellation(std::current_exception())) throw;
    reason = e.what();
  } catch (...) {
    reason = "Internal Server Error";
  }
  // Client errors below 500 are answered without an error line.
  if (status >= 500) request.logger()->error("{} {}: {}", request.method(), loggableTarget(request.target(), false), reason);
  co_return render(status, reason);
}

}  // namespace keelbridge::Http
