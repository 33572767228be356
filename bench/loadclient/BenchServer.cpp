// A small server of our HTTP layer for load measurements: the middleware chain of the real
// server and a router holding the server's route patterns, each answering a fixed error.
// Usage: kb-bench-server SOCKET_PATH [THREADS]

#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "Http/Application.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/DockerErrorResponse.hpp"
#include "Utilities/Server/RegexRouter.hpp"

using namespace keelbridge;

// Serves a table of Docker API routes over a Unix socket, where each handler only returns the
// NotImplemented response, so a load run measures the HTTP layer, the middleware and the routing
// with no work behind them. The app is configured first, then the routes are registered, and only
// after that do the threads start and the socket open. Control then rests in wait() until the app
// stops, and the socket file is removed on the way out. Without a THREADS argument startThreads
// gets 0; without a SOCKET_PATH the program ends with status 64 before it sets anything up.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH [THREADS]\n", argv[0]);
    return 64;
  }
  std::string socketPath = argv[1];
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 0;
  // Set before the app is built, so that info and debug messages add no output to a load run.
  spdlog::set_level(spdlog::level::warn);

  Http::Application app;
  app.setMaxBodySize(*Http::Application::parseByteCount("64mb"));
  app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
  setRegexRouter(app);
  // One row per method and path, so a path that answers two methods appears twice, as /_ping does
  // for GET and HEAD. The {name:.*} form carries an expression that also matches slashes, which
  // lets an image name such as library/nginx fill one parameter.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/_ping"},
      {"HEAD", "/_ping"},
      {"GET", "/info"},
      {"GET", "/events"},
      {"POST", "/containers/{id}/exec"},
      {"GET", "/exec/{id}/json"},
      {"POST", "/exec/{id}/start"},
      {"POST", "/exec/{id}/resize"},
      {"GET", "/containers/{id:.*}/archive"},
      {"PUT", "/containers/{id:.*}/archive"},
      {"HEAD", "/containers/{id:.*}/archive"},
      {"POST", "/containers/{id}/attach"},
      {"GET", "/containers/{id}/attach/ws"},
      {"GET", "/containers/{id}/changes"},
      {"POST", "/containers/create"},
      {"DELETE", "/containers/{id}"},
      {"GET", "/containers/{id}/export"},
      {"GET", "/containers/{id}/json"},
      {"POST", "/containers/{id}/kill"},
      {"GET", "/containers/json"},
      {"GET", "/containers/{id}/logs"},
      {"POST", "/containers/{id}/pause"},
      {"POST", "/containers/prune"},
      {"POST", "/containers/{id}/rename"},
      {"POST", "/containers/{id}/resize"},
      {"POST", "/containers/{id}/restart"},
      {"POST", "/containers/{id}/start"},
      {"GET", "/containers/{id}/stats"},
      {"POST", "/containers/{id}/stop"},
      {"GET", "/containers/{id}/top"},
      {"POST", "/containers/{id}/unpause"},
      {"POST", "/containers/{id}/update"},
      {"POST", "/containers/{id}/wait"},
      {"DELETE", "/images/{name:.*}"},
      {"GET", "/images/{name:.*}/history"},
      {"GET", "/images/json"},
      {"POST", "/images/prune"},
      {"POST", "/images/create"},
      {"POST", "/images/{name:.*}/push"},
      {"GET", "/images/search"},
      {"GET", "/images/{name:.*}/json"},
      {"POST", "/images/{name:.*}/tag"},
      {"GET", "/images/get"},
      {"GET", "/images/{name:.*}/get"},
      {"POST", "/images/load"},
      {"POST", "/volumes/create"},
      {"DELETE", "/volumes/{name}"},
      {"GET", "/volumes/{name}"},
      {"GET", "/volumes"},
      {"POST", "/volumes/prune"},
      {"POST", "/swarm/init"},
      {"POST", "/swarm/join"},
      {"POST", "/swarm/leave"},
      {"GET", "/swarm"},
      {"GET", "/swarm/unlockkey"},
      {"POST", "/swarm/unlock"},
      {"POST", "/swarm/update"},
      {"POST", "/networks/{id}/connect"},
      {"POST", "/networks/create"},
      {"POST", "/networks/{id}/disconnect"},
      {"GET", "/networks/{id}"},
      {"GET", "/networks"},
      {"POST", "/networks/prune"},
      {"DELETE", "/networks/{id}"},
      {"POST", "/build/prune"},
      {"POST", "/build"},
      {"GET", "/distribution/{name:.*}/json"},
      {"POST", "/plugins/create"},
      {"POST", "/plugins/{name}/disable"},
      {"POST", "/plugins/{name}/enable"},
      {"GET", "/plugins/{name}/json"},
      {"POST", "/plugins/{name}/push"},
      {"DELETE", "/plugins/{name}"},
      {"POST", "/plugins/{name}/set"},
      {"POST", "/plugins/{name}/upgrade"},
      {"GET", "/plugins/privileges"},
      {"POST", "/plugins/pull"},
      {"GET", "/plugins"},
      {"GET", "/nodes/{id}"},
      {"POST", "/nodes/{id}/update"},
      {"GET", "/nodes"},
      {"POST", "/services/create"},
      {"GET", "/services/{id}/logs"},
      {"GET", "/services/{id}"},
      {"POST", "/services/{id}/update"},
      {"GET", "/services"},
      {"GET", "/tasks/{id}/logs"},
      {"GET", "/tasks/{id}"},
      {"GET", "/tasks"},
      {"POST", "/secrets/create"},
      {"GET", "/secrets/{id}"},
      {"POST", "/secrets/{id}/update"},
      {"GET", "/secrets"},
      {"POST", "/configs/create"},
      {"GET", "/configs/{id}"},
      {"POST", "/configs/{id}/update"},
      {"GET", "/configs"},
      {"POST", "/session"},
      {"POST", "/auth"},
      {"POST", "/commit"},
      {"GET", "/system/df"},
      {"GET", "/version"},
  };
  for (auto [method, pattern] : routes) {
    // The handler runs after this loop step is over, so it holds its own copies of both strings.
    // It is a coroutine lambda, whose captures live in the closure and not in the coroutine frame,
    // so the closure has to outlive each call started from it. respond() takes the pattern first,
    // the reverse of the registration's order.
    std::string p = pattern, m = method;
    registerVersionedRoute(app, method, pattern, [p, m](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return NotImplemented::respond(p, m);
    });
  }
  std::error_code ec;
  // A socket file left here by an earlier run would make the bind fail with "address in use". This
  // overload reports through ec instead of throwing, and a path that does not exist is no error.
  std::filesystem::remove(socketPath, ec);
  app.startThreads(threads);
  app.listen(socketPath);
  app.stopOnSignals();
  std::printf("listening on %s\n", socketPath.c_str());
  // Output to a pipe or file is buffered and wait() blocks next, so without the flush a script
  // waiting for this line would not see it.
  std::fflush(stdout);
  app.wait();
  std::filesystem::remove(socketPath, ec);
  return 0;
}
