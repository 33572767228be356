// Resident memory of the server after large requests: a route builds a disk-usage-like answer
// over N image records (a tree of small objects, as a /system/df over a large store does), and
// a create route reads a large create body (a 17 MB Env, collected and decoded as the create
// path does); a client sends each several times, and the resident set is read after each.
// The figure that matters is the ratio of the resident set after each case to the idle one.
//   usage: kb-bench-large-answer [RECORDS [CALLS [BODY_MIB]]]   (default 37000 records, 6 calls,
//   17 MiB)

#include <fcntl.h>
#include <malloc.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "Models/Codec.hpp"
#include "Models/CreateContainerRequest.hpp"
#include "Utilities/Server/DockerErrorMiddleware.hpp"
#include "Utilities/Server/RegexRouter.hpp"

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

// One request, read from `requestFile`, on a fresh connection; the byte count of the answer.
// The request is sent from the file so that the client adds nothing to the resident set.
std::size_t roundTrip(const std::string& socketPath, const std::string& requestFile) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  int in = ::open(requestFile.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (in < 0 || ::fstat(in, &st) != 0) return 0;
  for (off_t at = 0; at < st.st_size;)
    if (::sendfile(fd, in, &at, static_cast<std::size_t>(st.st_size - at)) <= 0) return 0;
  ::close(in);
  std::size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// A create body of about `mebibytes` MiB: an Env of 160-byte entries.
std::string createBody(int mebibytes) {
  nlohmann::json env = nlohmann::json::array();
  for (std::size_t i = 0, n = static_cast<std::size_t>(mebibytes) * 1048576 / 172; i < n; ++i)
    env.push_back("VAR" + std::to_string(i) + "=" + std::string(160, 'x'));
  return nlohmann::json{{"Image", "busybox"}, {"Cmd", {"true"}}, {"Env", env}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::stoi(argv[1]) : 37000;
  int calls = argc > 2 ? std::stoi(argv[2]) : 6;
  int bodyMiB = argc > 3 ? std::stoi(argv[3]) : 17;
  spdlog::set_level(spdlog::level::warn);
  char dir[] = "/tmp/kblargeXXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::string socketPath = std::string(dir) + "/s.sock";
  {
    Http::Application app;
    app.prependMiddleware(std::make_shared<DockerErrorMiddleware>());
    app.setMaxBodySize(64 << 20);
    setRegexRouter(app);
    registerVersionedRoute(app, "GET", "/system/df", [records](Http::Request&) -> Http::awaitable<Http::Response> {
      co_return Http::Response::jsonText(200, answerOver(records));
    });
    registerVersionedRoute(app, "POST", "/containers/create", [](Http::Request& r) -> Http::awaitable<Http::Response> {
      auto body = co_await r.collectBody();
      auto request = Models::decode<Models::CreateContainerRequest>(body);
      std::string().swap(body);
      co_return Http::Response::jsonText(201, "{\"Id\":\"" + std::to_string(request.Env ? request.Env->size() : 0) +
                                                  "\",\"Warnings\":[]}");
    });
    app.startThreads(4);
    app.listen(socketPath);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double idle = residentMiB();
    std::printf("records %d, create body %d MiB, idle resident %.1f MiB\n", records, bodyMiB, idle);
    struct Case {
      const char* name;
      std::string file;
    } cases[] = {{"df", std::string(dir) + "/df.http"}, {"create", std::string(dir) + "/create.http"}};
    std::ofstream(cases[0].file) << "GET /system/df HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    {
      auto body = createBody(bodyMiB);
      std::ofstream(cases[1].file) << "POST /containers/create HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                   << "Content-Type: application/json\r\nContent-Length: " << body.size() << "\r\n\r\n"
                                   << body;
    }
    ::malloc_trim(0);  // the body built above is not the server's
    idle = residentMiB();
    for (const auto& c : cases) {
      double after = idle;
      for (int i = 1; i <= calls; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::size_t bytes = roundTrip(socketPath, c.file);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        after = residentMiB();
        std::printf("%s call %d: %.2f MiB answered in %.2f s, resident after %.1f MiB\n", c.name, i, bytes / 1048576.0,
                    seconds, after);
      }
      std::printf("%s: resident after %d calls / idle: %.2f (goal: at most 2)\n", c.name, calls, after / idle);
    }
    app.stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
