#include "Server.hpp"

#include "Build.hpp"
#include "Buildah.hpp"
#include "Cache.hpp"
#include "Intake.hpp"
#include "Storage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace builderd {
using json = nlohmann::json;

void serve(int fd, const BuildFolders& folders) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    auto nl = pending.find('\n');
    // A line past the bound is refused, and the connection with it: what follows is no request.
    if (std::min(nl, pending.size()) > kLineBytes) {
      sendLine(fd, {{"ok", false}, {"error", lineTooLong()}});
      break;
    }
    if (nl == std::string::npos) {
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    auto line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    json reply;
    try {
      auto request = json::parse(line);
      auto op = request.value("op", "");
      if (op == "info") {
        reply = {{"ok", true},
                 {"info",
                  {{"builder", "buildah"},
                   {"version", buildahVersion()},
                   {"storage", Storage::configured().driver()}}}};
      } else if (op == "build") {
        build(request, folders, fd);
        reply = {{"ok", true}};
      } else {
        reply = {{"ok", false}, {"error", "unknown operation \"" + op + "\""}};
      }
    } catch (const std::exception& e) {
      reply = {{"ok", false}, {"error", e.what()}};
    }
    if (!sendLine(fd, reply)) break;
  }
  ::close(fd);
}

int server(int port, const std::string& share) {
  ::signal(SIGPIPE, SIG_IGN);
  // Listening first: a client's connection waits in the backlog while the storage is set up
  // (buildah's first start in a new builder takes seconds on a busy host).
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("builderd: listen");
    return 1;
  }
  // Connections wait in the backlog until what an earlier run of the builder left is gone: its
  // builds' working containers and staging, its unfinished intakes.
  auto storage = Storage::choose();
  runBuildah({"rm", "--all"});
  removeUnfinishedIntakes(storage);
  removeStaging(stagingRoot());
  // A power cut may have left cache entries whose files never reached the disk: they go before
  // a step could take one for its cache.
  try {
    StorageLock lock(storage.root(), true);
    dropBrokenCache(storage);
  } catch (const std::exception& e) {
    std::cerr << "builderd: checking the cache: " << e.what() << std::endl;
  }
  // What a build may name: its folders in the share, and its staging.
  static const BuildFolders folders(share, kStorageRoot);
  std::cerr << "builderd listening on 127.0.0.1:" << port << " with " << storage.driver() << " storage" << std::endl;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("builderd: accept");
      return 1;
    }
    // Replies are small lines written one after another: none waits for the last one's ack.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd, std::cref(folders)).detach();
  }
}

}  // namespace builderd
