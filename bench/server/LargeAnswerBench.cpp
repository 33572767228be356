// Resident memory of the server after large JSON answers: a route builds a disk-usage-like
// answer over N image records (a tree of small objects, as a /system/df over a large store
// does), a client asks for it several times, and the resident set is read after each answer.
// The figure that matters is the ratio of the resident set after the answers to the idle one.
//   usage: kb-bench-large-answer [RECORDS [CALLS]]   (default 37000 records, 6 calls)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Http/Application.hpp"
#include "Utilities/DockerErrorMiddleware.hpp"
#include "Utilities/RegexRouter.hpp"

using namespace keelbridge;

namespace {

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string answerOver(int records) {
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  for (int i = 0; i < records; ++i) {
    nlohmann::ordered_json image;
    image["Id"] = "sha256:" + std::string(64, static_cast<char>('a' + i % 6));
    image["ParentId"] = "";
    image["RepoTags"] = {"registry.local/image-" + std::to_string(i) + ":latest"};
    image["RepoDigests"] = {"registry.local/image-" + std::to_string(i) + "@sha256:" + std::string(64, 'f')};
    image["Created"] = 1700000000 + i;
    image["Size"] = 1048576 + i;
    image["SharedSize"] = -1;
    image["Labels"] = {{"org.example.index", std::to_string(i)}, {"org.example.kind", "bench"}};
    image["Containers"] = 0;
    images.push_back(std::move(image));
  }
  nlohmann::ordered_json answer;
  answer["LayersSize"] = 0;
  answer["Images"] = std::move(images);
  answer["Containers"] = nlohmann::ordered_json::array();
  answer["Volumes"] = nlohmann::ordered_json::array();
  answer["BuildCache"] = nlohmann::ordered_json::array();
  return answer.dump();
}

std::size_t fetch(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  std::string request = "GET /system/df HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 0;
  std::size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::stoi(argv[1]) : 37000;
  int calls = argc > 2 ? std::stoi(argv[2]) : 6;
  spdlog::set_level(spdlog::level::warn);
  char dir[] = "/tmp/kblargeXXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::string socketPath = std::string(dir) + "/s.sock";
  {
    Http::Application app;
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    setRegexRouter(app);
    registerVersionedRoute(app, "GET", "/system/df", [records](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::jsonText(200, answerOver(records));
    });
    app.startThreads(4);
    app.listen(socketPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double idle = residentMiB();
    std::printf("records %d, idle resident %.1f MiB\n", records, idle);
    double after = idle;
    for (int i = 1; i <= calls; ++i) {
      auto start = std::chrono::steady_clock::now();
      std::size_t bytes = fetch(socketPath);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      after = residentMiB();
      std::printf("call %d: %.1f MiB answered in %.2f s, resident after %.1f MiB\n", i, bytes / 1048576.0, seconds,
                  after);
    }
    std::printf("resident after %d calls / idle: %.2f (goal: at most 2)\n", calls, after / idle);
    app.stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
