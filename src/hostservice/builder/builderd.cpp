// The image builder that runs inside the builder container. As `builderd` it serves build
// requests on a loopback TCP port and relays them to buildah (chroot isolation, vfs storage);
// as `buildctl` (a link to the same program) it reports and prunes buildah's storage, which is
// the build cache.
//
// Wire form: one JSON object per line each way. {"op":"info"} answers {"ok":true,"info":{...}};
// {"op":"build",...} answers log lines {"log":"..."} and then {"ok":true} or
// {"ok":false,"error":"..."}.

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr const char* kBuildah = "/usr/bin/buildah";

struct Output {
  int status = -1;
  std::string text;  // standard output and error together
};

// Runs buildah with `args`; `onLine` sees each output line as it comes.
template <class OnLine>
Output runBuildah(const std::vector<std::string>& args, OnLine onLine, bool mergeErrors = true) {
  int pipefd[2];
  Output out;
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    out.text = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kBuildah));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    if (mergeErrors) ::dup2(pipefd[1], 2);
    ::setenv("BUILDAH_ISOLATION", "chroot", 1);
    ::execv(kBuildah, argv.data());
    std::perror("exec buildah");
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    out.text = std::string("fork: ") + std::strerror(errno);
    return out;
  }
  std::string pending;
  char buffer[8192];
  for (;;) {
    auto n = ::read(pipefd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      onLine(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) onLine(pending);
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

Output runBuildah(const std::vector<std::string>& args, bool mergeErrors = true) {
  return runBuildah(args, [](const std::string&) {}, mergeErrors);
}

std::string lastLines(const std::string& text) {
  auto end = text.find_last_not_of("\n ");
  if (end == std::string::npos) return "";
  auto trimmed = text.substr(0, end + 1);
  auto start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// ---- build server ----

bool sendLine(int fd, const json& message) {
  auto text = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string buildahVersion() {
  auto out = runBuildah({"--version"});
  return out.status == 0 ? lastLines(out.text) : "unknown";
}

// Makes the base images of the build known to buildah under the names the Dockerfile uses.
void importBases(const json& request, int fd) {
  if (!request.contains("bases")) return;
  // buildah names what it pulls after the layout's path, which must then read as a repository:
  // the layout is reached through a short lower-case link.
  char linkTemplate[] = "/tmp/baseXXXXXX";
  if (!::mkdtemp(linkTemplate)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  std::string linkDir = linkTemplate;
  std::transform(linkDir.begin(), linkDir.end(), linkDir.begin(), [](unsigned char c) { return std::tolower(c); });
  if (linkDir != linkTemplate && ::rename(linkTemplate, linkDir.c_str()) != 0) linkDir = linkTemplate;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      ::unlink((dir + "/layout").c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{linkDir};
  auto link = linkDir + "/layout";
  for (const auto& base : request["bases"]) {
    auto layout = base.value("layout", "");
    auto ref = base.value("ref", "");
    auto name = base.value("name", "");
    ::unlink(link.c_str());
    if (::symlink(layout.c_str(), link.c_str()) != 0) throw std::runtime_error(std::string("symlink: ") + std::strerror(errno));
    auto pulled = runBuildah({"pull", "--quiet", "oci:" + link + ":" + ref});
    if (pulled.status != 0) throw std::runtime_error("cannot import base image " + name + ": " + lastLines(pulled.text));
    auto id = lastLines(pulled.text);  // --quiet prints the image ID last
    auto tagged = runBuildah({"tag", id, name});
    if (tagged.status != 0) throw std::runtime_error("cannot name base image " + name + ": " + lastLines(tagged.text));
    runBuildah({"rmi", "localhost" + link + ":" + ref});  // the path-derived name only
    sendLine(fd, {{"log", "Using base image " + name + "\n"}});
  }
}

void build(const json& request, int fd) {
  importBases(request, fd);
  auto tag = request.at("tag").get<std::string>();
  // No label of the builder's own on what it builds.
  std::vector<std::string> args{"bud", "--pull=never", "--layers", "--isolation", "chroot", "--format", "oci",
                                "--identity-label=false"};
  if (request.value("noCache", false)) args.push_back("--no-cache");
  if (auto platform = request.value("platform", std::string()); !platform.empty()) args.insert(args.end(), {"--platform", platform});
  for (const auto& a : request.value("buildArgs", std::vector<std::string>{})) args.insert(args.end(), {"--build-arg", a});
  for (const auto& l : request.value("labels", std::vector<std::string>{})) args.insert(args.end(), {"--label", l});
  if (auto target = request.value("target", std::string()); !target.empty()) args.insert(args.end(), {"--target", target});
  args.insert(args.end(), {"--tag", tag, "--file", request.at("dockerfile").get<std::string>(),
                           request.at("contextDir").get<std::string>()});
  auto built = runBuildah(args, [fd](const std::string& line) { sendLine(fd, {{"log", line + "\n"}}); });
  if (built.status != 0) throw std::runtime_error("build failed: " + lastLines(built.text));
  auto destination = request.at("destination").get<std::string>();
  auto pushed = runBuildah({"push", "--quiet", tag, "oci-archive:" + destination + ":" + tag});
  if (pushed.status != 0) throw std::runtime_error("cannot export the image: " + lastLines(pushed.text));
}

void serve(int fd) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    auto nl = pending.find('\n');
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
        reply = {{"ok", true}, {"info", {{"builder", "buildah"}, {"version", buildahVersion()}}}};
      } else if (op == "build") {
        build(request, fd);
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

int server(int port) {
  ::signal(SIGPIPE, SIG_IGN);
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
  std::cerr << "builderd listening on 127.0.0.1:" << port << std::endl;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("builderd: accept");
      return 1;
    }
    std::thread(serve, fd).detach();
  }
}

// ---- buildctl ----

struct CacheImage {
  std::string id;
  std::vector<std::string> names;
  std::int64_t size = 0;
  std::int64_t created = 0;  // seconds since 1970
  std::string createdAt;
};

// "2.14 MB" as bytes (decimal units, as buildah prints them).
std::int64_t parseSize(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return 0;
  double number = 0;
  char unit[8] = {0};
  if (std::sscanf(value.get<std::string>().c_str(), "%lf %7s", &number, unit) < 1) return 0;
  static const std::map<std::string, double> units{{"B", 1}, {"kB", 1e3}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}};
  auto it = units.find(unit);
  return static_cast<std::int64_t>(std::llround(number * (it == units.end() ? 1 : it->second)));
}

std::vector<CacheImage> cacheImages() {
  auto out = runBuildah({"images", "--all", "--no-trunc", "--json"}, false);
  if (out.status != 0) throw std::runtime_error("buildah images: " + lastLines(out.text));
  std::vector<CacheImage> images;
  auto list = json::parse(out.text.empty() ? "[]" : out.text);
  if (!list.is_array()) return images;
  for (const auto& entry : list) {
    CacheImage image;
    image.id = entry.value("id", "");
    if (entry.contains("names") && entry["names"].is_array()) image.names = entry["names"].get<std::vector<std::string>>();
    image.size = parseSize(entry.value("size", json()));
    image.created = entry.value("created", std::int64_t{0});
    image.createdAt = entry.value("createdatraw", "");
    if (!image.id.empty()) images.push_back(std::move(image));
  }
  return images;
}

std::string description(const CacheImage& image) {
  if (image.names.empty()) return "build step cache";
  std::string text = "image";
  for (const auto& n : image.names) text += " " + n;
  return text;
}

int diskUsage() {
  json records = json::array();
  for (const auto& image : cacheImages())
    records.push_back({{"id", image.id}, {"type", "regular"}, {"description", description(image)}, {"inUse", false},
                       {"shared", false}, {"size", image.size}, {"createdAt", image.createdAt}, {"usageCount", 0}});
  std::cout << records.dump(2) << std::endl;
  return 0;
}

// "90s", "1h30m": whole seconds, or none.
std::optional<double> durationSeconds(const std::string& text) {
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t used = 0;
    double value = 0;
    try {
      value = std::stod(text.substr(i), &used);
    } catch (...) {
      return std::nullopt;
    }
    i += used;
    if (i >= text.size()) return std::nullopt;
    static const std::map<char, double> units{{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    auto it = units.find(text[i++]);
    if (it == units.end()) return std::nullopt;
    total += value * it->second;
  }
  return total;
}

bool matches(const CacheImage& image, const std::string& filter) {
  if (auto p = filter.find("~="); p != std::string::npos) {
    auto key = filter.substr(0, p), value = filter.substr(p + 2);
    if (key == "id") return image.id.find(value) != std::string::npos;
    return description(image).find(value) != std::string::npos;
  }
  if (auto p = filter.find("=="); p != std::string::npos) {
    auto key = filter.substr(0, p), value = filter.substr(p + 2);
    if (key == "id") return image.id == value;
    if (key == "type") return value == "regular";
    if (key == "description") return description(image) == value;
    if (key == "inuse" || key == "shared") return value == "false";
    if (key == "private") return value == "true";
    return false;
  }
  // A bare key: records that have the property.
  return filter == "private";
}

int prune(const std::vector<std::string>& args) {
  bool all = false;
  std::optional<double> keepDuration;
  std::optional<double> keepStorageMB;
  std::vector<std::string> filters;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument("flag " + args[i] + " needs a value");
      return args[++i];
    };
    const auto& a = args[i];
    if (a == "--all") all = true;
    else if (a == "--keep-duration") {
      auto text = value();
      keepDuration = durationSeconds(text);
      if (!keepDuration) throw std::invalid_argument("invalid duration " + text);
    } else if (a == "--keep-storage") keepStorageMB = std::stod(value());
    else if (a == "--keep-storage-min" || a == "--free-storage" || a == "--format") value();
    else if (a == "--filter") filters.push_back(value());
    else if (a.starts_with("--format=")) continue;
    else throw std::invalid_argument("unknown flag " + a);
  }
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto before = cacheImages();
  std::sort(before.begin(), before.end(), [](const auto& a, const auto& b) { return a.created < b.created; });
  std::int64_t total = 0;
  for (const auto& image : before) total += image.size;
  std::vector<std::string> doomed;
  for (const auto& image : before) {
    if (!all && !image.names.empty()) continue;  // named images are kept unless --all
    if (keepDuration && static_cast<double>(now - image.created) < *keepDuration) continue;
    if (!std::all_of(filters.begin(), filters.end(), [&](const auto& f) { return matches(image, f); })) continue;
    if (keepStorageMB && static_cast<double>(total) <= *keepStorageMB * 1e6) break;
    doomed.push_back(image.id);
    total -= image.size;
  }
  if (!doomed.empty()) {
    std::vector<std::string> rmi{"rmi", "--force"};
    rmi.insert(rmi.end(), doomed.begin(), doomed.end());
    auto removed = runBuildah(rmi);
    if (removed.status != 0) std::cerr << removed.text;
  }
  std::set<std::string> left;
  for (const auto& image : cacheImages()) left.insert(image.id);
  for (const auto& image : before)
    if (!left.count(image.id)) std::cout << json{{"ID", image.id}, {"Size", image.size}}.dump() << "\n";
  std::cout.flush();
  return 0;
}

int buildctl(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--addr") args.erase(args.begin(), args.begin() + 2);
  if (args.empty()) {
    std::cerr << "usage: buildctl [--addr ADDRESS] du|prune [flags]" << std::endl;
    return 2;
  }
  try {
    auto command = args.front();
    args.erase(args.begin());
    if (command == "du") return diskUsage();
    if (command == "prune") return prune(args);
    std::cerr << "buildctl: unknown command " << command << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "buildctl: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name == "buildctl") return buildctl(argc, argv);
  int port = 8088;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  return server(port);
}
