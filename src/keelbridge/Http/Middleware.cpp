#include "Http/Middleware.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "Http/HttpError.hpp"

namespace keelbridge::Http {

bool isCancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

awaitable<Response> RequestLoggingMiddleware::respond(Request& request, Next next) {
  auto logger = request.logger();
  if (logger->should_log(spdlog::level::info)) logger->info("{} {}", request.method(), request.target());
  co_return co_await next(request);
}

Response ErrorRenderingMiddleware::render(unsigned status, const std::string& reason) {
  nlohmann::ordered_json body;
  body["error"] = true;
  body["reason"] = reason;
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
    if (isCancellation(std::current_exception())) throw;
    reason = e.what();
  } catch (...) {
    reason = "Internal Server Error";
  }
  if (status >= 500) request.logger()->error("{} {}: {}", request.method(), request.target(), reason);
  co_return render(status, reason);
}

}  // namespace keelbridge::Http
