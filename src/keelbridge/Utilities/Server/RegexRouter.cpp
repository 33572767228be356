/*
 * Matches request paths to handlers with RE2 expressions built from path patterns. Registration
 * turns a pattern into an expression, a list of parameter names and some literal texts, and wraps
 * the handler. For a request, the middleware calls match(), which uses the literal texts to pass
 * over routes before it runs an expression, and then awaits the wrapper with the captures. Names
 * and captures are paired by position alone, so their order must agree. setRegexRouter() has to
 * run before registerVersionedRoute(), which looks the router up in application storage.
 */
#include "Utilities/Server/RegexRouter.hpp"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <stdexcept>

namespace keelbridge {

namespace {

std::string bracketed(const std::vector<std::string>& texts, bool quoted) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    if (quoted) out += '"';
    out += texts[i];
    if (quoted) out += '"';
  }
  return out + "]";
}

// Percent-decodes a captured text; a text that is not valid percent-encoding stays as captured.
std::string decodeCapture(const std::string& text) { return Http::Request::percentDecode(text).value_or(text); }

// The path after a leading "/v<digits>.<digits>" (the path itself when it has none).
std::string_view withoutVersionSegment(std::string_view path) {
  // The shortest version segment, such as "/v1.2", has five characters; the size check also covers
  // the two reads after it.
  if (path.size() < 5 || path[0] != '/' || path[1] != 'v') return path;
  std::size_t i = 2;
  // Moves i past a run of digits and tells whether there was one. For "/v1.43/info" i stops at 3,
  // then at 6, which leaves "/info".
  auto digits = [&] {
    std::size_t start = i;
    while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
    return i > start;
  };
  if (!digits() || i >= path.size() || path[i] != '.') return path;
  ++i;
  if (!digits()) return path;
  return path.substr(i);
}

bool couldMatch(const RegexRoute& route, std::string_view path) {
  if (!route.hasPlaceholder) return path == route.literalPrefix;
  // The size must be strictly greater because "(.+)" needs at least one character:
  // "/containers//start" has 18 characters, just the 12 and 6 of prefix and suffix, and is refused
  // for "/containers/{id}/start".
  return path.size() > route.literalPrefix.size() + route.literalSuffix.size() &&
         path.substr(0, route.literalPrefix.size()) == route.literalPrefix &&
         path.substr(path.size() - route.literalSuffix.size()) == route.literalSuffix;
}

}  // namespace

RegexRouter::RegexRouter(std::shared_ptr<spdlog::logger> logger)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()) {}

std::pair<std::string, std::vector<std::string>> RegexRouter::convertMobyRoutePatternToRegex(std::string_view pattern) {
  // Captures the name only; text after a colon is matched but dropped. "{name:.*}" therefore gives
  // "name" and becomes "(.+)" like any other placeholder, which also spans slashes:
  // "/images/{name:.*}/json" takes "/images/a/b/json" with the name "a/b".
  static const re2::RE2 placeholder(R"(\{([^:}]+)(?::[^}]*)?\})");
  // "version" stands first because the version group is group 1 of the expression built below.
  std::vector<std::string> names{"version"};
  std::string converted(pattern);
  re2::StringPiece input(pattern.data(), pattern.size());
  std::string name;
  while (re2::RE2::FindAndConsume(&input, placeholder, &name)) names.push_back(name);
  re2::RE2::GlobalReplace(&converted, placeholder, "(.+)");
  return {R"(^(?:/v([0-9]+\.[0-9]+))?)" + converted + "$", std::move(names)};
}

void RegexRouter::registerRoute(std::string method, std::string_view pattern, RouteHandler handler) {
  auto [expression, names] = convertMobyRoutePatternToRegex(pattern);
  re2::RE2::Options options;
  // RE2 would otherwise log a bad expression itself; the error travels in the exception instead.
  options.set_log_errors(false);
  auto regex = std::make_shared<const re2::RE2>(expression, options);
  if (!regex->ok()) throw std::invalid_argument(regex->error());
  logger_->debug("RegexRouter: Registering {} route - Pattern: '{}' -> Regex: '{}' with parameters: {}", method,
                 pattern, expression, bracketed(names, true));
  auto logger = logger_;
  auto wrapper = [names = std::move(names), handler = std::move(handler), logger](
                     Http::Request& request, const std::vector<std::string>& captures) -> Http::awaitable<Http::Response> {
    bool debug = logger->should_log(spdlog::level::debug);
    if (debug)
      logger->debug("RegexRouter: Setting parameters from groups: {} with names: {}", bracketed(captures, false),
                    bracketed(names, false));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // An empty capture sets nothing, so "version" stays unset for a path without a version
      // segment.
      if (i >= captures.size() || captures[i].empty()) continue;
      request.setParameter(names[i], decodeCapture(captures[i]));
      if (debug) {
        logger->debug("RegexRouter: Set parameter '{}' = '{}'", names[i], captures[i]);
        if (names[i] == "version") logger->debug("RegexRouter: API version found in URL: v{}", captures[i]);
      }
    }
    // The lambda is not a coroutine: the parameters are stored as soon as it is called, and the
    // handler's awaitable goes straight to the caller.
    return handler(request);
  };
  RegexRoute route{std::move(method), std::string(pattern), std::move(regex), std::move(wrapper)};
  auto open = pattern.find('{');
  route.hasPlaceholder = open != std::string_view::npos;
  // Without a brace `open` is npos, and substr() then takes the whole pattern.
  route.literalPrefix = std::string(pattern.substr(0, open));
  if (route.hasPlaceholder) route.literalSuffix = std::string(pattern.substr(pattern.rfind('}') + 1));
  route.fixedPath = !route.hasPlaceholder && pattern.find_first_of(".+*?()[]{}|^$\\") == std::string_view::npos;
  routes_.push_back(std::move(route));
}

std::optional<RegexRouter::Match> RegexRouter::match(std::string_view method, std::string_view path) const {
  bool debug = logger_->should_log(spdlog::level::debug);
  if (debug) logger_->debug("RegexRouter: Checking path '{}' against {} registered routes", path, routes_.size());
  re2::StringPiece input(path.data(), path.size());
  std::string_view unversioned = withoutVersionSegment(path);
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    // Both forms of the path count, as the version group is optional: "/v1.43/json" fits
    // "/{name}/json" only when "v1.43" is read as the name, and without its version segment it
    // would be passed over.
    if (!couldMatch(route, path) && !couldMatch(route, unversioned)) continue;
    if (debug) logger_->debug("RegexRouter: Testing regex pattern '{}' against path '{}'", route.regex->pattern(), path);
    if (route.fixedPath) {
      // A fixed path matched above: its one group is the version segment, if any.
      Match match{&route, {std::string(path.substr(0, path.size() - route.literalPrefix.size()))}};
      if (!match.captures[0].empty()) match.captures[0].erase(0, 2);  // "/v1.51" -> "1.51"
      if (debug) logger_->debug("RegexRouter: MATCHED! Captured groups: {}", bracketed(match.captures, false));
      return match;
    }
    int groups = route.regex->NumberOfCapturingGroups();
    // Slot 0 receives the whole match, hence one more than the groups; the copying loop starts at
    // 1.
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
    if (!route.regex->Match(input, 0, input.size(), re2::RE2::ANCHOR_BOTH, pieces.data(), groups + 1)) continue;
    // The match points into routes_, so it holds only while no route is added.
    Match match{&route, {}};
    for (int i = 1; i <= groups; ++i) match.captures.emplace_back(pieces[i].data(), pieces[i].size());
    if (debug) logger_->debug("RegexRouter: MATCHED! Captured groups: {}", bracketed(match.captures, false));
    return match;
  }
  return std::nullopt;
}

Http::awaitable<Http::Response> RegexRoutingMiddleware::respond(Http::Request& request, Http::Next next) {
  // The match lives in this coroutine's frame until the handler has finished, which keeps the
  // captures, passed by reference, alive across the await.
  if (auto match = router_->match(request.method(), request.path()))
    co_return co_await match->route->handler(request, match->captures);
  request.logger()->debug("RegexRouter: No regex routes matched, passing to next middleware");
  co_return co_await next(request);
}

std::shared_ptr<RegexRouter> setRegexRouter(Http::Application& app) {
  auto stored = app.storage().get<RegexRouterKey>();
  auto router = stored && *stored ? *stored : std::make_shared<RegexRouter>(app.logger());
  if (!stored || !*stored) app.storage().set<RegexRouterKey>(router);
  // The flag is kept in the stored router, so a repeated call finds it set and does not append a
  // second middleware.
  if (!router->middlewareInstalled) {
    app.appendMiddleware(std::make_shared<RegexRoutingMiddleware>(router));
    router->middlewareInstalled = true;
  }
  return router;
}

void registerVersionedRoute(Http::Application& app, std::string method, std::string_view pattern, RouteHandler handler) {
  auto router = app.storage().get<RegexRouterKey>();
  // An absent entry and a stored null pointer are treated alike.
  if (!router || !*router) {
    spdlog::critical("RegexRouter must be configured with a logger. Call app.setRegexRouter() in configure");
    std::abort();
  }
  (*router)->registerRoute(std::move(method), pattern, std::move(handler));
}

}  // namespace keelbridge
