#include "Build.hpp"

#include "BuildKey.hpp"
#include "Buildah.hpp"
#include "Cache.hpp"
#include "Intake.hpp"
#include "Requests.hpp"
#include "RunMounts.hpp"
#include "StepGuard.hpp"
#include "StepLog.hpp"

#include <hostservice/Builder.hpp>
#include <hostservice/detail/InTree.hpp>
#include <hostservice/detail/Lower.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace builderd {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex recordsMutex;  // records are read and rewritten by one build at a time

// Removes the images of `previous`'s layer chain that no kept result or base image needs.
void dropSuperseded(const std::string& previous) {
  try {
    auto storage = Storage::configured();
    StorageLock lock(storage.root(), true);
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
        if (keptImages.count(image.id)) keptLayers.merge(Storage::chain(image.layer, layers));
        if (image.id == previous) previousTop = image.layer;
      }
      auto superseded = Storage::chain(previousTop, layers);
      for (const auto& image : images)
        if (!keptImages.count(image.id) && superseded.count(image.layer) && !keptLayers.count(image.layer))
          doomed.insert(image.id);
    }
    if (doomed.empty()) return;
    std::vector<std::string> rmi{"rmi", "--force", "--"};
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
void importBases(const Storage& storage, const json& bases, const std::set<std::string>& standing, int fd) {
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
      auto image = readLayoutImage(base.value("layout", ""), base.value("ref", ""));
      if (image.id != id) throw std::runtime_error("the layout holds image " + image.id);
      for (auto& layer : image.layers)
        if (auto snapshot = base.value("snapshots", json::object()).value(layer.diffId, ""); !snapshot.empty())
          layer.snapshot = snapshot;
      written = addImage(storage, image);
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
      auto lowered = hostservice::detail::lower(linkTemplate);
      if (lowered != linkTemplate && ::rename(linkTemplate, lowered.c_str()) != 0) lowered = linkTemplate;
      linkDir = lowered;
    }
    auto link = *linkDir + "/layout";
    ::unlink(link.c_str());
    if (::symlink(base.value("layout", "").c_str(), link.c_str()) != 0)
      throw std::runtime_error(std::string("symlink: ") + std::strerror(errno));
    auto pulled = runBuildah({"pull", "--quiet", "--", "oci:" + link + ":" + base.value("ref", "")});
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

// What buildah wrote for a build reaches the disk (it syncs none of a step's files, nor their
// overlay links): the layers and images that were not there when it was made, their records and
// the folders that name them. Only those: the storage's file system is the host's, whose other writes are
// not the build's to wait for.
class StorageWrites {
 public:
  explicit StorageWrites(const Storage& storage) : storage_(storage) {
    for (const auto& [id, layer] : storage.layers()) layers_.insert(id);
    for (const auto& image : storage.images()) images_.insert(image.id);
  }

  void sync() const {
    const auto& root = storage_.root();
    const auto& driver = storage_.driver();
    std::vector<fs::path> files, folders{root / (driver + "-layers"), root / (driver + "-images")};
    auto tree = [&](const fs::path& top) {
      std::error_code ec;
      folders.push_back(top);
      for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
           it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::directory) folders.push_back(it->path());
        else if (type == fs::file_type::regular) files.push_back(it->path());
      }
    };
    for (const auto& [id, layer] : storage_.layers()) {
      if (layers_.count(id)) continue;
      tree(driver == "overlay" ? root / "overlay" / id : root / "vfs" / "dir" / id);
      files.push_back(root / (driver + "-layers") / (id + ".tar-split.gz"));
    }
    for (const auto& image : storage_.images())
      if (!images_.count(image.id)) tree(root / (driver + "-images") / image.id);
    files.push_back(root / (driver + "-layers") / "layers.json");
    files.push_back(root / (driver + "-images") / "images.json");
    if (driver == "overlay") folders.insert(folders.end(), {root / "overlay", root / "overlay" / "l"});
    else folders.push_back(root / "vfs" / "dir");
    // All of it is set writing first, then waited for: one journal commit carries most of it.
    for (const auto& path : files) each(path, O_RDONLY, [](int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
    for (const auto& path : files) each(path, O_RDONLY, ::fsync, true);
    for (const auto& path : folders) each(path, O_RDONLY | O_DIRECTORY, ::fsync, true);
  }

 private:
  template <typename Call>
  static void each(const fs::path& path, int flags, Call call, bool needed = false) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return;  // gone meanwhile: nothing names it
      if (needed) throw std::runtime_error("cannot sync " + path.string() + ": " + std::strerror(errno));
      return;
    }
    const bool done = call(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!done && needed) throw std::runtime_error("cannot sync " + path.string() + ": " + std::strerror(error));
  }

  const Storage& storage_;
  std::set<std::string> layers_, images_;
};

std::string notWhole(const BrokenLayer& broken) {
  return "Layer " + broken.layer + " of the cache is not whole (" + broken.what() + "): the steps on it run again\n";
}

// The first layer of the image's chain, in the storage itself, whose files are not whole.
std::optional<BrokenLayer> brokenLayerOf(const Storage& storage, const std::string& imageId) {
  const Storage own(storage.root(), storage.driver());
  const auto layers = own.layers();
  for (const auto& image : own.images()) {
    if (image.id != imageId) continue;
    for (const auto& id : Storage::chain(image.layer, layers))
      if (auto it = layers.find(id); it != layers.end())
        if (auto why = own.layerFault(id, it->second)) return BrokenLayer(id, *why);
  }
  return std::nullopt;
}

std::filesystem::path stagingOf(const std::string& name) {
  if (name.empty() || name.size() > 64 ||
      !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; }))
    throw std::runtime_error("unusable staging name \"" + name + "\"");
  return stagingRoot() / name;
}

}  // namespace

std::filesystem::path stagingRoot() { return std::filesystem::path(kStorageRoot) / "bases"; }

void removeStaging(const std::filesystem::path& path) {
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing))) return;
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
  const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const char* failed = parent < 0 ? "open" : hostservice::detail::removeBeneath(parent, path.filename().string());
  if (failed) std::cerr << "builderd: cannot remove " << path.string() << ": " << failed << ": " << std::strerror(errno) << std::endl;
  if (parent >= 0) ::close(parent);
}

std::filesystem::path rememberedBases(const Storage& storage) { return storage.root() / "standing"; }

namespace {

// Names every base that stood on its snapshot before in the staging's image store `store`,
// without files: what was built on them stays readable to buildah and to the cache of whole
// builds, and a build whose cache answers needs no mount.
void nameStoodBases(const Storage& storage, const std::filesystem::path& store) {
  for (const auto& image : standingImages(rememberedBases(storage))) {
    try {
      addStandingImage(store, image, {}, {});
    } catch (const std::exception& e) {
      std::cerr << "builderd: base image " << image.id << " is not named to buildah: " << e.what() << std::endl;
    }
  }
}

// The bases that stand on their mounted snapshots, recorded in `store`; gives their IDs. A base
// that cannot (no mounts, a layer shared with another base) is taken in by importBases.
std::set<std::string> standBases(const Storage& storage, const json& bases, const std::filesystem::path& store) {
  std::set<std::string> standing;
  const Storage own(storage.root(), storage.driver());  // without the store beside it
  for (const auto& base : bases) {
    auto id = base.value("id", "");
    // One the storage holds whole needs nothing more; one built here on a standing base (a
    // result of an earlier build) needs that base's files below its own layers.
    if (!base.contains("mounts") || own.hasWholeImage(id) || standing.count(id)) continue;
    try {
      auto image = readLayoutImage(base.value("layout", ""), base.value("ref", ""));
      if (image.id != id) throw std::runtime_error("the layout holds image " + image.id);
      addStandingImage(store, image, base.at("mounts").get<std::vector<std::string>>(),
                       base.at("mountLayers").get<std::vector<std::size_t>>());
      standing.insert(id);
      rememberStandingImage(rememberedBases(storage), image);
    } catch (const std::exception& e) {
      std::cerr << "builderd: base image " << base.value("name", "") << " cannot stand on its snapshot: " << e.what()
                << std::endl;
    }
  }
  return standing;
}

}  // namespace

std::vector<std::string> buildahBuildArguments(const json& request, const json& bases, const std::string& imageIdFile,
                                               bool noCache, const std::optional<std::filesystem::path>& store,
                                               const std::vector<std::string>& network) {
  // No label of the builder's own on what it builds. The docker format keeps what the OCI one has
  // no place for (SHELL, HEALTHCHECK, ONBUILD), as Docker Engine does; the archive is OCI all the
  // same (Storage::writeArchive).
  // A failed step's working container is no one's to look at: it goes as well.
  // Each step is a container of crun's: pivot_root into its own root, its own mount, PID, IPC
  // and UTS namespaces, the capabilities and seccomp profile of containers.conf, default
  // devices, the builder's limit of open files, and the network namespace of `network` (never
  // the builder's). crun makes no cgroups: a step sees the builder's cgroups through the
  // builder's own read-only view.
  // What the request gives is one token with its option ("--opt=value"), and the context comes
  // after "--": none of it reads as an option of its own.
  std::vector<std::string> args{"bud", "--pull=never", "--layers", "--force-rm", "--isolation", "oci",
                                "--runtime", "/usr/bin/crun", "--runtime-flag", "cgroup-manager=disabled",
                                "--volume", "/sys/fs/cgroup:/sys/fs/cgroup:ro",
                                "--ulimit", openFilesLimit(), "--format", "docker", "--identity-label=false",
                                "--iidfile=" + imageIdFile};
  args.insert(args.end(), network.begin(), network.end());
  if (noCache) args.push_back("--no-cache");
  if (auto platform = request.value("platform", std::string()); !platform.empty()) args.push_back("--platform=" + platform);
  for (const auto& a : request.value("buildArgs", std::vector<std::string>{})) args.push_back("--build-arg=" + a);
  for (const auto& l : request.value("labels", std::vector<std::string>{})) args.push_back("--label=" + l);
  if (auto target = request.value("target", std::string()); !target.empty()) args.push_back("--target=" + target);
  // A base image is the stored image of its digest, whatever its name says in the store.
  for (const auto& base : bases)
    args.push_back("--build-context=" + base.value("written", "") + "=container-image://" + base.value("id", ""));
  args.insert(args.end(), {"--file=" + request.at("dockerfile").get<std::string>(), "--",
                           request.at("contextDir").get<std::string>()});
  if (store) args.insert(args.begin(), "--storage-opt=overlay.imagestore=" + store->string());
  return args;
}

namespace {

// The network of a build's steps: a namespace of the build's own on the host's default network,
// which the host makes when asked and binds at /run/step-networks/<build>, with its DNS; where the
// host gives none, a namespace of loopback alone. The binding goes with the build.
struct StepNetwork {
  std::vector<std::string> arguments{"--network=none"};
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

void askStepNetwork(StepNetwork& network, const std::string& build, int fd) {
  if (!sendLine(fd, {{"ask", "network"}})) throw std::runtime_error("the client left");
  auto answer = readRequestLine(fd);
  auto given = answer.value("network", json::object());
  auto path = given.is_object() ? given.value("path", "") : "";
  // Only where the host binds a build's namespace: the answer is data like the request.
  if (path != std::string(hostservice::kStepNetworkFolder) + build) {
    auto why = answer.value("error", "");
    if (why.empty() && !path.empty()) why = "the host gave " + path;
    if (!why.empty()) sendLine(fd, {{"log", "The steps have no network: " + why + "\n"}});
    return;
  }
  network.path = path;
  network.arguments = {"--network=ns:" + path};
  for (const auto& server : given.value("nameservers", std::vector<std::string>{})) {
    in_addr address{};
    if (::inet_pton(AF_INET, server.c_str(), &address) == 1) network.arguments.push_back("--dns=" + server);
  }
}

// What a build's steps may get, for the step runtime to check them against (StepGuard.hpp): its
// run files (buildah's bundles and the Dockerfile as checked), its context, the cache mounts and
// its step network. Goes with the build.
class StepRun {
 public:
  StepRun(const std::string& build, const json& request, const std::string& dockerfile)
      : runFiles_(stepRunFiles(kStorageRoot, build)), policy_(std::filesystem::path(kStepPolicies) / (build + ".json")) {
    removeStaging(runFiles_);
    std::filesystem::create_directories(runFiles_);
    std::filesystem::permissions(runFiles_, std::filesystem::perms::owner_all);
    const auto caches = cacheMounts(kStorageRoot);
    std::filesystem::create_directories(caches);
    // buildah keeps cache mounts below its TMPDIR: those of every build are one folder.
    std::filesystem::create_directory_symlink(caches, runFiles_ / "buildah-cache");
    dockerfile_ = (runFiles_ / "Dockerfile").string();
    writeFileAtomic(dockerfile_, dockerfile);
    policy.runFiles = runFiles_;
    policy.sources = {request.at("contextDir").get<std::string>()};
    policy.folders = {caches};
    // Where the vfs driver keeps the images a step may bind from (its stages, its bases).
    if (Storage::configured().driver() == "vfs") policy.folders.push_back(std::filesystem::path(kStorageRoot) / "vfs" / "dir");
  }
  ~StepRun() {
    ::unlink(policy_.c_str());
    removeStaging(runFiles_);
    // What a step left in a cache mount is kept on the host's disk: it keeps no privilege.
    for (const auto& folder : caches) clearPrivileges(cacheMounts(kStorageRoot) / folder);
  }
  StepRun(const StepRun&) = delete;
  StepRun& operator=(const StepRun&) = delete;

  // Written once the step network is known.
  void write(const std::string& network) {
    policy.network = network;
    std::filesystem::create_directories(policy_.parent_path());
    writeFileAtomic(policy_, policy.toJson().dump());
  }
  const std::string& dockerfile() const { return dockerfile_; }
  std::string runFiles() const { return runFiles_.string(); }
  StepPolicy policy;
  std::set<std::string> caches;  // the folders of the cache mounts the Dockerfile names

 private:
  std::filesystem::path runFiles_, policy_;
  std::string dockerfile_;
};

// One run of buildah for the build; gives the image ID. `store`, when given, is an image store
// read beside the storage (the standing bases').
std::string runBuild(json request, const json& bases, const std::string& imageIdFile, bool noCache,
                     const std::optional<std::filesystem::path>& store, const StepNetwork& network, StepRun& run, int fd) {
  request["dockerfile"] = run.dockerfile();
  run.write(network.path);
  auto args = buildahBuildArguments(request, bases, imageIdFile, noCache, store, network.arguments);
  // buildah fetches what ADD names from the steps' network, never from the builder's.
  BuildahPlace place{run.runFiles(), -1};
  const int netns = network.path.empty() ? -1 : ::open(network.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!network.path.empty() && netns < 0)
    throw std::runtime_error("cannot open the steps' network " + network.path + ": " + std::strerror(errno));
  place.network = netns;
  StepLog steps;
  auto built = runBuildah(args, [fd, &steps](const std::string& line) {
    steps.see(line);
    sendLine(fd, {{"log", line + "\n"}});
  }, true, &place);
  if (netns >= 0) ::close(netns);
  if (built.status != 0) throw std::runtime_error(steps.failure(built.status));
  auto id = readImageId(imageIdFile);
  ::unlink(imageIdFile.c_str());
  return id;
}

// A build's folder serves one build at a time.
class FolderClaim {
 public:
  explicit FolderClaim(std::string name) : name_(std::move(name)) {
    std::lock_guard guard(mutex());
    if (!claimed().insert(name_).second) throw Refused("the build folder \"" + name_ + "\" is in use by another build");
  }
  ~FolderClaim() {
    std::lock_guard guard(mutex());
    claimed().erase(name_);
  }
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& claimed() {
    static std::set<std::string> names;
    return names;
  }
  std::string name_;
};

}  // namespace

// Runs the build (or finds its result by its key), writes its image to the destination archive
// and gives the image ID.
// Tells the storage of the bases' layers and images, read from their staged layouts; gives
// whether a base has ONBUILD steps (which may read any of the context) or cannot be read.
bool knowBases(Storage& storage, const json& bases) {
  bool baseTriggers = false;
  std::set<std::string> layers;
  std::map<std::string, std::map<std::string, std::string>> items;
  for (const auto& base : bases) {
    try {
      auto image = readLayoutImage(base.value("layout", ""), base.value("ref", ""));
      auto config = json::parse(image.config, nullptr, false);
      auto triggers = config.is_object() ? config.value("config", json::object()) : json();
      if (!triggers.is_object() || (triggers.contains("OnBuild") && !triggers["OnBuild"].empty())) baseTriggers = true;
      std::vector<std::string> diffIds;
      for (const auto& layer : image.layers) diffIds.push_back(layer.diffId);
      for (auto& id : layerIds(diffIds)) layers.insert(std::move(id));
      items[image.id] = {{"manifest", image.manifest}, {"sha256:" + image.id, image.config}};
    } catch (const std::exception& e) {
      baseTriggers = true;
      std::cerr << "builderd: base image " << base.value("name", "") << " is unreadable: " << e.what() << std::endl;
    }
  }
  storage.knowElsewhere(std::move(layers), std::move(items));
  return baseTriggers;
}

// The result the whole-build cache holds for `key`, or nothing. A result on a layer whose files
// are not whole is no hit: the images on it go.
std::string wholeBuildHit(Storage& storage, const std::string& key, int fd) {
  std::lock_guard guard(recordsMutex);
  auto records = storage.records();
  auto it = records.builds.find(key);
  if (it == records.builds.end() || !storage.hasWholeImage(it->second)) return "";
  if (auto broken = brokenLayerOf(storage, it->second)) {
    sendLine(fd, {{"log", notWhole(*broken)}});
    dropBrokenCache(storage, {broken->layer});
    return "";
  }
  sendLine(fd, {{"log", "--> Using cache for every step: " + it->second + "\n"}});
  return it->second;
}

void build(const json& asked, const BuildFolders& folders, int fd) {
  const auto request = folders.checkBuild(asked);
  const auto name = BuildFolders::buildName(request);
  FolderClaim claim(name);
  // What its instructions ask beyond the build is refused before anything runs.
  std::set<std::string> caches;
  const auto dockerfileText = readText(request.at("dockerfile").get<std::string>());
  const auto dockerfile = checkedDockerfile(dockerfileText, &caches);
  auto storage = Storage::configured();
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
    StorageLock lock(storage.root(), false);
    try {
      storage.checkRecords();
    } catch (const UnreadableRecords& e) {
      throw std::runtime_error(std::string(e.what()) +
                               ": no build runs on it, and nothing writes over it, until `docker builder prune -af` "
                               "clears the builder's storage");
    }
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
    const bool baseTriggers = knowBases(storage, bases);
    bool noCache = request.value("noCache", false);
    std::optional<std::string> key;
    try {
      key = buildKey(request, dockerfileText, baseTriggers);
    } catch (const std::exception& e) {
      std::cerr << "builderd: no key for the build: " << e.what() << std::endl;
    }
    if (key && !noCache) imageId = wholeBuildHit(storage, *key, fd);
    // The build runs: the bases to stand on their snapshots are mounted, and the steps' network
    // made, once.
    StepNetwork network;
    std::optional<StepRun> run;  // the steps' run files and checked Dockerfile, while the build lasts
    bool prepared = false;
    auto runSteps = [&] {
      const StorageWrites writes(storage);  // the bases taken in too
      if (!prepared) {
        if (std::any_of(bases.begin(), bases.end(), [](const json& base) { return base.value("attach", false); })) {
          if (!sendLine(fd, {{"ask", "attach"}})) throw std::runtime_error("the client left");
          auto answer = readRequestLine(fd);
          auto given = answer.value("bases", json::array());
          if (given.size() != bases.size()) throw std::runtime_error("the client gave no bases");
          bases = folders.checkBases(given, name);
        }
        std::set<std::string> standing;
        if (stands) {
          nameStoodBases(storage, *staging / "store");
          standing = standBases(storage, bases, *staging / "store");
          useStore();
        }
        importBases(storage, bases, standing, fd);
        askStepNetwork(network, name, fd);
        prepared = true;
      }
      if (!run) {
        run.emplace(name, request, dockerfile);
        run->caches = caches;
      }
      imageId = runBuild(request, bases, imageIdFile, noCache, store, network, *run, fd);
      // What buildah wrote is on disk before anything names it as a result or as cache.
      writes.sync();
    };
    if (imageId.empty()) runSteps();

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
    // What else of the result the host's store holds (a layer of an image under another name)
    // is left out too.
    std::set<std::string> asked;
    for (auto& digest : storage.layerDigests(imageId))
      if (!baseLayers.count(digest) && !known.count(digest)) asked.insert(std::move(digest));
    if (!asked.empty()) {
      if (!sendLine(fd, {{"ask", "known"}, {"digests", asked}})) throw std::runtime_error("the client left");
      for (const auto& digest : readRequestLine(fd).value("known", json::array()))
        if (digest.is_string() && asked.count(digest.get<std::string>())) known.insert(digest.get<std::string>());
    }
    // A cache entry whose files are not whole (a power cut before they reached the disk) is no
    // hit: the images on it go and the steps run again.
    for (int attempt = 1;; ++attempt) {
      try {
        storage.writeArchive(imageId, tag, baseLayers, known, destination);
        break;
      } catch (const BrokenLayer& e) {
        if (attempt == 3) throw;
        sendLine(fd, {{"log", notWhole(e)}});
        {
          std::lock_guard guard(recordsMutex);
          dropBrokenCache(storage, {e.layer});
        }
        runSteps();
      }
    }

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

}  // namespace builderd
