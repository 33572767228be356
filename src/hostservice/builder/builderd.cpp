// The image builder that runs inside the builder container. As `builderd` it serves build
// requests on a loopback TCP port and relays each to one run of buildah (each step a container
// of crun's, see runBuild; overlay storage where the storage directory allows it, else vfs),
// with base images kept in buildah's store by digest, and writes the result as an OCI archive
// itself, leaving out the blobs the image store holds. A build whose whole key (BuildKey.hpp)
// gave a stored result before is answered with it without running buildah. As `buildctl` (a
// link to the same program) it reports and prunes buildah's storage, which is the build cache.
//
// Wire form: one JSON object per line each way. {"op":"info"} answers {"ok":true,"info":{...}};
// {"op":"build",...} answers log lines {"log":"..."} and then {"ok":true} or
// {"ok":false,"error":"..."}.

#include "BuildKey.hpp"
#include "Intake.hpp"
#include "StepLog.hpp"
#include "Storage.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mount.h>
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
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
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
    ::setenv("BUILDAH_ISOLATION", "oci", 1);
    ::setenv("CONTAINERS_STORAGE_CONF", builderd::kStorageConfig, 1);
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

// Asked once: every build's connection asks for it.
std::string buildahVersion() {
  static const std::string version = [] {
    auto out = runBuildah({"--version"});
    return out.status == 0 ? lastLines(out.text) : std::string("unknown");
  }();
  return version;
}

std::mutex recordsMutex;  // records are read and rewritten by one build at a time

// Removes the images of `previous`'s layer chain that no kept result or base image needs.
void dropSuperseded(const std::string& previous) {
  try {
    auto storage = builderd::Storage::configured();
    builderd::StorageLock lock(storage.root(), true);
    std::set<std::string> doomed;
    {
      std::lock_guard guard(recordsMutex);
      auto records = storage.records();
      auto layers = storage.layers();
      auto images = storage.images();
      std::set<std::string> keptImages, keptLayers;
      for (const auto& [id, name] : records.bases) keptImages.insert(id);
      for (const auto& [tag, id] : records.results) keptImages.insert(id);
      std::string previousTop;
      for (const auto& image : images) {
        if (keptImages.count(image.id)) keptLayers.merge(builderd::Storage::chain(image.layer, layers));
        if (image.id == previous) previousTop = image.layer;
      }
      auto superseded = builderd::Storage::chain(previousTop, layers);
      for (const auto& image : images)
        if (!keptImages.count(image.id) && superseded.count(image.layer) && !keptLayers.count(image.layer))
          doomed.insert(image.id);
    }
    if (doomed.empty()) return;
    std::vector<std::string> rmi{"rmi", "--force"};
    rmi.insert(rmi.end(), doomed.begin(), doomed.end());
    auto removed = runBuildah(rmi);
    if (removed.status != 0) std::cerr << "builderd: removing superseded cache: " << removed.text;
  } catch (const std::exception& e) {
    std::cerr << "builderd: removing superseded cache: " << e.what() << std::endl;
  }
}

// Makes each base image known to buildah's store under its ID, once: an image already there is
// used as it is, and one that stands on its mounted snapshot (`standing`) is left to its own
// store. A base is written into the store straight from its staged layout; where that
// cannot be done (Intake.hpp says where) or fails, buildah pulls it from the layout.
void importBases(const builderd::Storage& storage, const json& bases, const std::set<std::string>& standing, int fd) {
  // buildah names what it pulls after the layout's path, which must then read as a repository:
  // the layout is reached through a short lower-case link.
  std::optional<std::string> linkDir;
  struct Cleanup {
    std::optional<std::string>& dir;
    ~Cleanup() {
      if (!dir) return;
      ::unlink((*dir + "/layout").c_str());
      ::rmdir(dir->c_str());
    }
  } cleanup{linkDir};
  for (const auto& base : bases) {
    auto id = base.value("id", "");
    auto name = base.value("name", "");
    if (storage.hasImage(id) || standing.count(id)) continue;
    if (auto why = base.value("attachError", ""); !why.empty())
      std::cerr << "builderd: base image " << name << " is copied into the storage: " << why << std::endl;
    bool written = false;
    try {
      auto image = builderd::readLayoutImage(base.value("layout", ""), base.value("ref", ""));
      if (image.id != id) throw std::runtime_error("the layout holds image " + image.id);
      for (auto& layer : image.layers)
        if (auto snapshot = base.value("snapshots", json::object()).value(layer.diffId, ""); !snapshot.empty())
          layer.snapshot = snapshot;
      written = builderd::addImage(storage, image);
    } catch (const std::exception& e) {
      std::cerr << "builderd: writing base image " << name << " into the store: " << e.what() << "; pulling it"
                << std::endl;
    }
    if (written) {
      sendLine(fd, {{"log", "Imported base image " + name + "\n"}});
      continue;
    }
    if (!linkDir) {
      char linkTemplate[] = "/tmp/baseXXXXXX";
      if (!::mkdtemp(linkTemplate)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
      std::string lowered = linkTemplate;
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lowered != linkTemplate && ::rename(linkTemplate, lowered.c_str()) != 0) lowered = linkTemplate;
      linkDir = lowered;
    }
    auto link = *linkDir + "/layout";
    ::unlink(link.c_str());
    if (::symlink(base.value("layout", "").c_str(), link.c_str()) != 0)
      throw std::runtime_error(std::string("symlink: ") + std::strerror(errno));
    auto pulled = runBuildah({"pull", "--quiet", "oci:" + link + ":" + base.value("ref", "")});
    if (pulled.status != 0) throw std::runtime_error("cannot import base image " + name + ": " + lastLines(pulled.text));
    if (lastLines(pulled.text) != id) throw std::runtime_error("base image " + name + " imported as " + lastLines(pulled.text));
    sendLine(fd, {{"log", "Imported base image " + name + "\n"}});
  }
}

// "registry:5000/app:1" and "app@sha256:…" without tag and digest.
std::string repository(std::string reference) {
  if (auto at = reference.find('@'); at != std::string::npos) reference.erase(at);
  auto colon = reference.rfind(':');
  if (colon != std::string::npos && reference.find('/', colon) == std::string::npos) reference.erase(colon);
  return reference;
}

std::string readImageId(const std::string& path) {
  std::ifstream in(path);
  std::string id;
  in >> id;
  if (id.starts_with("sha256:")) id.erase(0, 7);
  if (id.size() != 64) throw std::runtime_error("the build named no image");
  return id;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "nofile=SOFT:HARD" of this process, which a step would have had as a child of the builder.
std::string openFilesLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  auto text = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("-1") : std::to_string(value); };
  return "nofile=" + text(limit.rlim_cur) + ":" + text(limit.rlim_max);
}

// Where a build's base images stand (its name, as the host staged it): their snapshots, which
// the host service mounts read-only in "mounts", and the image store of their records in "store".
std::filesystem::path stagingRoot() { return std::filesystem::path(builderd::kStorageRoot) / "bases"; }

std::filesystem::path stagingOf(const std::string& name) {
  if (name.empty() || name.size() > 64 ||
      !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; }))
    throw std::runtime_error("unusable staging name \"" + name + "\"");
  return stagingRoot() / name;
}

// Unmounts what is mounted at or below `path` (the deepest first) and removes it.
void removeStaging(const std::filesystem::path& path) {
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return;
  std::vector<std::string> mounted;
  std::ifstream mountinfo("/proc/self/mountinfo");
  const auto prefix = path.string() + "/";
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path.string() || point.starts_with(prefix)) mounted.push_back(point);
  }
  std::sort(mounted.begin(), mounted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& point : mounted)
    if (::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
      std::cerr << "builderd: cannot unmount " << point << ": " << std::strerror(errno) << std::endl;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Where builderd remembers the bases that stood on their snapshots.
std::filesystem::path rememberedBases(const builderd::Storage& storage) { return storage.root() / "standing"; }

// Names every base that stood on its snapshot before in the staging's image store `store`,
// without files: what was built on them stays readable to buildah and to the cache of whole
// builds, and a build whose cache answers needs no mount.
void nameStoodBases(const builderd::Storage& storage, const std::filesystem::path& store) {
  for (const auto& image : builderd::standingImages(rememberedBases(storage))) {
    try {
      builderd::addStandingImage(store, image, {});
    } catch (const std::exception& e) {
      std::cerr << "builderd: base image " << image.id << " is not named to buildah: " << e.what() << std::endl;
    }
  }
}

// The bases that stand on their mounted snapshots, recorded in `store`; gives their IDs. A base
// that cannot (no mounts, a layer shared with another base) is taken in by importBases.
std::set<std::string> standBases(const builderd::Storage& storage, const json& bases, const std::filesystem::path& store) {
  std::set<std::string> standing;
  const builderd::Storage own(storage.root(), storage.driver());  // without the store beside it
  for (const auto& base : bases) {
    auto id = base.value("id", "");
    // One the storage holds whole needs nothing more; one built here on a standing base (a
    // result of an earlier build) needs that base's files below its own layers.
    if (!base.contains("mounts") || own.hasWholeImage(id) || standing.count(id)) continue;
    try {
      auto image = builderd::readLayoutImage(base.value("layout", ""), base.value("ref", ""));
      if (image.id != id) throw std::runtime_error("the layout holds image " + image.id);
      builderd::addStandingImage(store, image, base.at("mounts").get<std::vector<std::string>>());
      standing.insert(id);
      builderd::rememberStandingImage(rememberedBases(storage), image);
    } catch (const std::exception& e) {
      std::cerr << "builderd: base image " << base.value("name", "") << " cannot stand on its snapshot: " << e.what()
                << std::endl;
    }
  }
  return standing;
}

// The next line the client sends.
json readRequestLine(int fd) {
  std::string line;
  for (char c;;) {
    auto n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the client left before it answered");
    if (c == '\n') break;
    line += c;
  }
  return json::parse(line);
}

// The network of a build's steps: a namespace of the build's own on the host's default network,
// which the host makes when asked and binds at `path`, with its DNS; where the host gives none,
// a namespace of loopback alone. The binding goes with the build.
struct StepNetwork {
  std::vector<std::string> arguments{"--network", "none"};
  std::string path;

  StepNetwork() = default;
  StepNetwork(const StepNetwork&) = delete;
  StepNetwork& operator=(const StepNetwork&) = delete;
  ~StepNetwork() {
    if (path.empty()) return;
    if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT)
      std::cerr << "builderd: cannot unmount " << path << ": " << std::strerror(errno) << std::endl;
    ::unlink(path.c_str());
  }
};

void askStepNetwork(StepNetwork& network, int fd) {
  if (!sendLine(fd, {{"ask", "network"}})) throw std::runtime_error("the client left");
  auto answer = readRequestLine(fd);
  auto given = answer.value("network", json::object());
  auto path = given.is_object() ? given.value("path", "") : "";
  if (!path.starts_with("/")) {
    if (auto why = answer.value("error", ""); !why.empty())
      sendLine(fd, {{"log", "The steps have no network: " + why + "\n"}});
    return;
  }
  network.path = path;
  network.arguments = {"--network", "ns:" + path};
  for (const auto& server : given.value("nameservers", std::vector<std::string>{})) {
    in_addr address{};
    if (::inet_pton(AF_INET, server.c_str(), &address) == 1) network.arguments.insert(network.arguments.end(), {"--dns", server});
  }
}

// One run of buildah for the build; gives the image ID. `store`, when given, is an image store
// read beside the storage (the standing bases').
std::string runBuild(const json& request, const json& bases, const std::string& imageIdFile, bool noCache,
                     const std::optional<std::filesystem::path>& store, const std::vector<std::string>& network,
                     int fd) {
  // No label of the builder's own on what it builds.
  // A failed step's working container is no one's to look at: it goes as well.
  // Each step is a container of crun's: pivot_root into its own root, its own mount, PID, IPC
  // and UTS namespaces, the capabilities and seccomp profile of containers.conf, default
  // devices, the builder's limit of open files, and the network namespace of `network` (never
  // the builder's). crun makes no cgroups: a step sees the builder's cgroups through the
  // builder's own read-only view.
  std::vector<std::string> args{"bud", "--pull=never", "--layers", "--force-rm", "--isolation", "oci",
                                "--runtime", "/usr/bin/crun", "--runtime-flag", "cgroup-manager=disabled",
                                "--volume", "/sys/fs/cgroup:/sys/fs/cgroup:ro",
                                "--ulimit", openFilesLimit(), "--format", "oci", "--identity-label=false",
                                "--iidfile", imageIdFile};
  args.insert(args.end(), network.begin(), network.end());
  if (noCache) args.push_back("--no-cache");
  if (auto platform = request.value("platform", std::string()); !platform.empty()) args.insert(args.end(), {"--platform", platform});
  for (const auto& a : request.value("buildArgs", std::vector<std::string>{})) args.insert(args.end(), {"--build-arg", a});
  for (const auto& l : request.value("labels", std::vector<std::string>{})) args.insert(args.end(), {"--label", l});
  if (auto target = request.value("target", std::string()); !target.empty()) args.insert(args.end(), {"--target", target});
  // A base image is the stored image of its digest, whatever its name says in the store.
  for (const auto& base : bases)
    args.insert(args.end(), {"--build-context", base.value("written", "") + "=container-image://" + base.value("id", "")});
  args.insert(args.end(), {"--file", request.at("dockerfile").get<std::string>(), request.at("contextDir").get<std::string>()});
  if (store) args.insert(args.begin(), {"--storage-opt", "overlay.imagestore=" + store->string()});
  builderd::StepLog steps;
  auto built = runBuildah(args, [fd, &steps](const std::string& line) {
    steps.see(line);
    sendLine(fd, {{"log", line + "\n"}});
  });
  if (built.status != 0) throw std::runtime_error(steps.failure(built.status));
  auto id = readImageId(imageIdFile);
  ::unlink(imageIdFile.c_str());
  return id;
}

// Runs the build (or finds its result by its key), writes its image to the destination archive
// and gives the image ID.
void build(const json& request, int fd) {
  auto storage = builderd::Storage::configured();
  auto tag = request.at("tag").get<std::string>();
  auto bases = request.value("bases", json::array());
  auto destination = request.at("destination").get<std::string>();
  auto imageIdFile = destination + ".id";
  std::string imageId, previous;
  // What the host staged for the build goes with it, however it ends.
  std::optional<std::filesystem::path> staging;
  if (request.contains("stage")) staging = stagingOf(request.value("stage", ""));
  struct Unstage {
    const std::optional<std::filesystem::path>& path;
    ~Unstage() {
      if (path) removeStaging(*path);
    }
  } unstage{staging};
  {
    builderd::StorageLock lock(storage.root(), false);
    // The staging's image store: the bases that stood before, and this build's on their mounts.
    std::optional<std::filesystem::path> store;
    const bool stands = staging && storage.driver() == "overlay";
    auto useStore = [&] {
      std::error_code ec;
      if (!store && std::filesystem::exists(*staging / "store" / "overlay-images" / "images.json", ec)) {
        store = *staging / "store";
        storage.readBeside(*store);
      }
    };
    // The whole-build cache reads the bases from their staged layout: a build it answers mounts
    // nothing and writes no store.
    {
      std::set<std::string> layers;
      std::map<std::string, std::map<std::string, std::string>> items;
      for (const auto& base : bases) {
        try {
          auto image = builderd::readLayoutImage(base.value("layout", ""), base.value("ref", ""));
          std::vector<std::string> diffIds;
          for (const auto& layer : image.layers) diffIds.push_back(layer.diffId);
          for (auto& id : builderd::layerIds(diffIds)) layers.insert(std::move(id));
          items[image.id] = {{"manifest", image.manifest}, {"sha256:" + image.id, image.config}};
        } catch (const std::exception& e) {
          std::cerr << "builderd: base image " << base.value("name", "") << " is unreadable: " << e.what() << std::endl;
        }
      }
      storage.knowElsewhere(std::move(layers), std::move(items));
    }
    bool noCache = request.value("noCache", false);
    std::optional<std::string> key;
    try {
      key = builderd::buildKey(request, readText(request.at("dockerfile").get<std::string>()));
    } catch (const std::exception& e) {
      std::cerr << "builderd: no key for the build: " << e.what() << std::endl;
    }
    if (key && !noCache) {
      std::lock_guard guard(recordsMutex);
      auto records = storage.records();
      if (auto it = records.builds.find(*key);
          it != records.builds.end() && storage.hasWholeImage(it->second)) {
        imageId = it->second;
        sendLine(fd, {{"log", "--> Using cache for every step: " + imageId + "\n"}});
      }
    }
    if (imageId.empty()) {
      // The build runs: the bases to stand on their snapshots are mounted now.
      if (std::any_of(bases.begin(), bases.end(), [](const json& base) { return base.value("attach", false); })) {
        if (!sendLine(fd, {{"ask", "attach"}})) throw std::runtime_error("the client left");
        auto answer = readRequestLine(fd);
        auto given = answer.value("bases", json::array());
        if (given.size() != bases.size()) throw std::runtime_error("the client gave no bases");
        bases = std::move(given);
      }
      std::set<std::string> standing;
      if (stands) {
        nameStoodBases(storage, *staging / "store");
        standing = standBases(storage, bases, *staging / "store");
        useStore();
      }
      importBases(storage, bases, standing, fd);
      StepNetwork network;
      askStepNetwork(network, fd);
      imageId = runBuild(request, bases, imageIdFile, noCache, store, network.arguments, fd);
    }

    std::map<std::string, json> baseLayers;
    for (const auto& base : bases) {
      auto layers = base.value("layers", json::object());
      // An image built of no step of its own keeps the base's manifest, which names the blobs.
      for (const auto& [diffId, descriptor] : layers.items()) {
        baseLayers[diffId] = descriptor;
        baseLayers[descriptor.value("digest", "")] = descriptor;
      }
    }
    auto known = request.value("known", std::set<std::string>{});
    storage.writeArchive(imageId, tag, baseLayers, known, destination);

    std::lock_guard guard(recordsMutex);
    auto records = storage.records();
    // The bases the storage holds itself; one that stood on its snapshot left with the build.
    for (const auto& base : bases)
      if (storage.hasImage(base.value("id", ""))) records.bases[base.value("id", "")] = base.value("name", "");
    // A build without the cache gives the key no result: which of its results the steps' cache
    // would find next is buildah's to say.
    if (key) {
      if (noCache) records.builds.erase(*key);
      else records.builds[*key] = imageId;
    }
    std::set<std::string> stored;
    for (const auto& image : storage.images()) stored.insert(image.id);
    std::erase_if(records.builds, [&](const auto& entry) { return !stored.count(entry.second); });
    // One result kept a repository: a build of app:2 replaces what only app:1 needed.
    auto slot = repository(tag);
    previous = records.results[slot];
    records.results[slot] = imageId;
    storage.saveRecords(records);
  }
  if (!previous.empty() && previous != imageId) std::thread(dropSuperseded, previous).detach();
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
        reply = {{"ok", true},
                 {"info",
                  {{"builder", "buildah"},
                   {"version", buildahVersion()},
                   {"storage", builderd::Storage::configured().driver()}}}};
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
  auto storage = builderd::Storage::choose();
  runBuildah({"rm", "--all"});
  builderd::removeUnfinishedIntakes(storage);
  removeStaging(stagingRoot());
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
    std::thread(serve, fd).detach();
  }
}

// ---- buildctl ----

// One cache record a layer of the store: its own size on disk, the image it tops.
struct CacheRecord {
  std::string id;
  std::string parent;
  std::string description;
  std::int64_t size = 0;
  std::string createdAt;
  std::int64_t created = 0;  // seconds since 1970
};

std::int64_t parseTime(const std::string& text) {
  std::tm tm{};
  if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::map<std::string, CacheRecord> cacheRecords(const builderd::Storage& storage, const builderd::Records& records,
                                                const std::map<std::string, builderd::Layer>& layers) {
  std::map<std::string, std::string> names;  // image ID -> what it is
  for (const auto& [id, name] : records.bases) names[id] = "base image " + name;
  for (const auto& [tag, id] : records.results) names[id] = tag.empty() ? "untagged image" : "image " + tag;
  std::map<std::string, std::string> tops;  // top layer -> description
  for (const auto& image : storage.images())
    if (auto it = names.find(image.id); it != names.end()) tops[image.layer] = it->second;
  std::map<std::string, CacheRecord> out;
  for (const auto& [id, layer] : layers) {
    CacheRecord r;
    r.id = id;
    r.parent = layer.parent;
    auto top = tops.find(id);
    r.description = top == tops.end() ? "build step cache" : top->second;
    r.size = storage.layerDiskUsage(id);
    r.createdAt = layer.created;
    r.created = parseTime(layer.created);
    out.emplace(id, std::move(r));
  }
  return out;
}

int diskUsage() {
  auto storage = builderd::Storage::configured();
  builderd::StorageLock lock(storage.root(), false);
  json out = json::array();
  for (const auto& [id, r] : cacheRecords(storage, storage.records(), storage.layers()))
    out.push_back({{"id", r.id}, {"parents", r.parent.empty() ? json::array() : json::array({r.parent})},
                   {"type", "regular"}, {"description", r.description}, {"inUse", false}, {"shared", false},
                   {"size", r.size}, {"createdAt", r.createdAt}, {"usageCount", 0}});
  std::cout << out.dump(2) << std::endl;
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

bool matches(const CacheRecord& record, const std::string& filter) {
  if (auto p = filter.find("~="); p != std::string::npos) {
    auto key = filter.substr(0, p), value = filter.substr(p + 2);
    if (key == "id") return record.id.find(value) != std::string::npos;
    return record.description.find(value) != std::string::npos;
  }
  if (auto p = filter.find("=="); p != std::string::npos) {
    auto key = filter.substr(0, p), value = filter.substr(p + 2);
    if (key == "id") return record.id == value;
    if (key == "parents" || key == "parent") return record.parent == value;
    if (key == "type") return value == "regular";
    if (key == "description") return record.description == value;
    if (key == "inuse" || key == "shared") return value == "false";
    if (key == "private") return value == "true";
    return false;
  }
  // A bare key: records that have the property.
  return filter == "private";
}

// Removes images of the store: without --all only those no kept result or base image needs.
// Reports each layer that left the store with the size it had on disk.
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
  auto storage = builderd::Storage::configured();
  builderd::StorageLock lock(storage.root(), true);
  auto records = storage.records();
  auto layers = storage.layers();
  auto before = cacheRecords(storage, records, layers);
  auto images = storage.images();

  std::set<std::string> keptImages, keptLayers;
  if (!all) {
    for (const auto& [id, name] : records.bases) keptImages.insert(id);
    for (const auto& [tag, id] : records.results) keptImages.insert(id);
    for (const auto& image : images)
      if (keptImages.count(image.id)) keptLayers.merge(builderd::Storage::chain(image.layer, layers));
  }
  std::vector<builderd::Image> candidates;
  for (const auto& image : images)
    if (!keptImages.count(image.id) && !keptLayers.count(image.layer)) candidates.push_back(image);
  auto created = [&](const builderd::Image& image) {
    auto it = before.find(image.layer);
    return it == before.end() ? std::int64_t{0} : it->second.created;
  };
  std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) { return created(a) < created(b); });
  std::int64_t total = 0;
  for (const auto& [id, r] : before) total += r.size;
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<std::string> doomed;
  for (const auto& image : candidates) {
    if (keepStorageMB && static_cast<double>(total) <= *keepStorageMB * 1e6) break;
    if (keepDuration && static_cast<double>(now - created(image)) < *keepDuration) continue;
    auto record = before.find(image.layer);
    CacheRecord none;
    const auto& r = record == before.end() ? none : record->second;
    if (!std::all_of(filters.begin(), filters.end(), [&](const auto& f) { return matches(r, f); })) continue;
    doomed.push_back(image.id);
    total -= r.size;
  }
  if (!doomed.empty()) {
    std::vector<std::string> rmi{"rmi", "--force"};
    rmi.insert(rmi.end(), doomed.begin(), doomed.end());
    auto removed = runBuildah(rmi);
    if (removed.status != 0) std::cerr << removed.text;
  }
  auto after = storage.layers();
  std::set<std::string> left, used;
  for (const auto& image : storage.images()) {
    left.insert(image.id);
    used.insert(image.layer);
  }
  for (const auto& [id, layer] : after) used.insert(layer.parent);
  builderd::forgetStandingImages(rememberedBases(storage), used);
  std::erase_if(records.bases, [&](const auto& entry) { return !left.count(entry.first); });
  std::erase_if(records.results, [&](const auto& entry) { return !left.count(entry.second); });
  std::erase_if(records.builds, [&](const auto& entry) { return !left.count(entry.second); });
  storage.saveRecords(records);
  for (const auto& [id, r] : before)
    if (!after.count(id)) std::cout << json{{"ID", id}, {"Size", r.size}}.dump() << "\n";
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
