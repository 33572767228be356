#pragma once
// The one router of the server: routes are a method plus a Docker path pattern with placeholders
// in braces ("/containers/{id}/start", "/images/{name:.*}/json"), tried in registration order
// behind an optional leading version segment ("/v1.43"). Registration happens during
// configuration only; afterwards the route list is read concurrently without locking.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Http/Application.hpp"
#include "Http/Middleware.hpp"

namespace re2 {
class RE2;
}

namespace keelbridge {

using RouteHandler = std::function<Http::awaitable<Http::Response>(Http::Request&)>;

struct RegexRoute {
  std::string method;
  std::string pattern;
  std::shared_ptr<const re2::RE2> regex;
  // Stores the captured groups as the request's parameters, then runs the route's handler.
  std::function<Http::awaitable<Http::Response>(Http::Request&, const std::vector<std::string>&)> handler;
  // The pattern's text before its first and after its last placeholder (the whole pattern when
  // it has none): a path can only match when it has both, so most routes are passed over
  // without running the expression.
  std::string literalPrefix;
  std::string literalSuffix;
  bool hasPlaceholder = false;
  // No placeholder and nothing the expression would read as more than itself: matched by
  // comparing texts alone.
  bool fixedPath = false;
};

class RegexRouter {
 public:
  explicit RegexRouter(std::shared_ptr<spdlog::logger> logger = nullptr);

  // Appends a route. Throws std::invalid_argument (the compiler's message) when the
  // expression made from the pattern does not compile; nothing is appended then.
  void registerRoute(std::string method, std::string_view pattern, RouteHandler handler);

  struct Match {
    const RegexRoute* route;
    std::vector<std::string> captures;  // groups 1..n; group 1 is the version
  };
  // The first route whose method equals `method` exactly and whose expression matches the
  // whole path.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

  const std::vector<RegexRoute>& routes() const { return routes_; }

  // The expression ("^(?:/v([0-9]+\.[0-9]+))?/containers/(.+)/json$") and the parameter
  // names ("version", then the placeholders in order).
  static std::pair<std::string, std::vector<std::string>> convertMobyRoutePatternToRegex(
      std::string_view pattern);

  bool middlewareInstalled = false;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<RegexRoute> routes_;
};

struct RegexRouterKey {
  using Value = std::shared_ptr<RegexRouter>;
};

// The last middleware of the chain: runs the first matching route, or passes the request on.
class RegexRoutingMiddleware : public Http::Middleware {
 public:
  explicit RegexRoutingMiddleware(std::shared_ptr<RegexRouter> router) : router_(std::move(router)) {}
  Http::awaitable<Http::Response> respond(Http::Request& request, Http::Next next) override;

 private:
  std::shared_ptr<RegexRouter> router_;
};

// Creates the router and stores it under RegexRouterKey (the stored one when there is one) and
// appends the routing middleware once.
std::shared_ptr<RegexRouter> setRegexRouter(Http::Application& app);

// Registers on the router in application storage; a missing router is a programming error
// (the process stops with a fatal message).
void registerVersionedRoute(Http::Application& app, std::string method, std::string_view pattern,
                            RouteHandler handler);

}  // namespace keelbridge
