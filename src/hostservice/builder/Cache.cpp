/*
 * Lists and prunes the layers of buildah's store, and removes the images that stand on damaged
 * layers. Both commands build one record for each layer: `du` prints them as JSON, `prune` takes
 * ages, sizes and filter matches from them. Layers are not removed directly: images are chosen and
 * given to one `buildah rmi`, and `prune` then reads the storage again to see which layers went.
 * The commands take the storage's lock themselves, while dropBrokenCache relies on its caller's.
 */
#include "Cache.hpp"
#include "StepGuard.hpp"

#include "Build.hpp"
#include "Buildah.hpp"
#include "Intake.hpp"
#include "Storage.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace builderd {
using json = nlohmann::json;

namespace {

// One cache record a layer of the store: its own size on disk, the image it tops.
struct CacheRecord {
  std::string id;
  std::string parent;
  std::string description;
  std::int64_t size = 0;
  std::string createdAt;
  std::int64_t created = 0;  // seconds since 1970
};

// Reads the time as UTC up to the whole second and ignores what follows: "1970-01-02T00:00:00.5Z"
// gives 86400. Text of another form gives 0, which makes a layer count as the oldest.
std::int64_t parseTime(const std::string& text) {
  std::tm tm{};
  if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::map<std::string, CacheRecord> cacheRecords(const Storage& storage, const Records& records,
                                                const std::map<std::string, Layer>& layers) {
  // Results are entered after bases, so an image that is both is described as a result. An image
  // in neither list gets no name, and its top layer is shown as step cache unless a named image
  // shares it.
  std::map<std::string, std::string> names;  // image ID -> what it is
  for (const auto& [id, name] : records.bases) names[id] = name.empty() ? "kept image" : "base image " + name;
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
  auto storage = Storage::configured();
  StorageLock lock(storage.root(), false);
  json out = json::array();
  // The use and sharing fields are constants, and matches() answers its filters with the same
  // ones, so a filter agrees with what is printed here.
  for (const auto& [id, r] : cacheRecords(storage, storage.records(), storage.layers()))
    out.push_back({{"id", r.id}, {"parents", r.parent.empty() ? json::array() : json::array({r.parent})},
                   {"type", "regular"}, {"description", r.description}, {"inUse", false}, {"shared", false},
                   {"size", r.size}, {"createdAt", r.createdAt}, {"usageCount", 0}});
  std::cout << out.dump(2) << std::endl;
  return 0;
}

// "90s", "1h30m": whole seconds, or none.
std::optional<double> durationSeconds(const std::string& text) {
  // Sums number and unit pairs: "1h30m" is 1 * 3600 + 30 * 60 = 5400. Empty text gives 0.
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
    // A number without a unit is refused: "90" gives none.
    if (i >= text.size()) return std::nullopt;
    static const std::map<char, double> units{{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
    auto it = units.find(text[i++]);
    if (it == units.end()) return std::nullopt;
    total += value * it->second;
  }
  return total;
}

bool matches(const CacheRecord& record, const std::string& filter) {
  // Looked for before "==", so a filter holding both is split at "~=". A key other than "id"
  // searches the description.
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
    // Steps past the value, so that the loop does not take it for a flag. Flags whose value goes
    // unused call it for that reason too.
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
  auto storage = Storage::configured();
  StorageLock lock(storage.root(), true);
  try {
    storage.checkRecords();
  } catch (const UnreadableRecords& e) {
    // Nothing of it can be told apart: all of it goes, what could not be read kept aside.
    if (!all) throw std::runtime_error(std::string(e.what()) + "; a prune with --all clears the storage");
    storage.clearUnreadable();
    // With no layer named as used, every remembered base is forgotten, in step with the cleared
    // storage.
    forgetStandingImages(rememberedBases(storage), {});
    return 0;
  }
  auto records = storage.records();
  auto layers = storage.layers();
  // Sizes are measured before anything is removed: the report at the end needs them for layers
  // whose files are gone by then.
  auto before = cacheRecords(storage, records, layers);
  auto images = storage.images();

  // A kept image protects its whole chain of layers. If it stands on layers 1, 2 and 3, an
  // untagged image topped by layer 2 is no candidate either. With --all both sets stay empty and
  // every image is one.
  std::set<std::string> keptImages, keptLayers;
  if (!all) {
    for (const auto& [id, name] : records.bases) keptImages.insert(id);
    for (const auto& [tag, id] : records.results) keptImages.insert(id);
    for (const auto& image : images)
      if (keptImages.count(image.id)) keptLayers.merge(Storage::chain(image.layer, layers));
  }
  std::vector<Image> candidates;
  for (const auto& image : images)
    if (!keptImages.count(image.id) && !keptLayers.count(image.layer)) candidates.push_back(image);
  auto created = [&](const Image& image) {
    auto it = before.find(image.layer);
    return it == before.end() ? std::int64_t{0} : it->second.created;
  };
  // Oldest first, so that a storage limit is met by giving up the oldest images. An image whose
  // top layer has no record counts as created at 0 and comes first.
  std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) { return created(a) < created(b); });
  std::int64_t total = 0;
  for (const auto& [id, r] : before) total += r.size;
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<std::string> doomed;
  for (const auto& image : candidates) {
    // The limit is in units of a million bytes: with --keep-storage 2000 and a total of 2.5e9,
    // images are chosen until the total is at most 2e9.
    if (keepStorageMB && static_cast<double>(total) <= *keepStorageMB * 1e6) break;
    if (keepDuration && static_cast<double>(now - created(image)) < *keepDuration) continue;
    auto record = before.find(image.layer);
    CacheRecord none;
    const auto& r = record == before.end() ? none : record->second;
    // An image goes only if its top layer's record matches every filter; without filters all of
    // them pass.
    if (!std::all_of(filters.begin(), filters.end(), [&](const auto& f) { return matches(r, f); })) continue;
    doomed.push_back(image.id);
    // An estimate, since nothing is removed yet: only the top layer's own size is taken off, not
    // those of the layers below it.
    total -= r.size;
  }
  if (!doomed.empty()) {
    std::vector<std::string> rmi{"rmi", "--force"};
    rmi.insert(rmi.end(), doomed.begin(), doomed.end());
    auto removed = runBuildah(rmi);
    // A failed removal does not end the prune: what follows goes by what the storage holds
    // afterwards, not by what was asked for.
    if (removed.status != 0) std::cerr << removed.text;
  }
  auto after = storage.layers();
  // `used` gathers the layers that a remaining image or layer stands on directly. A remembered
  // base stays as long as one of its layers is among them.
  std::set<std::string> left, used;
  for (const auto& image : storage.images()) {
    left.insert(image.id);
    used.insert(image.layer);
  }
  for (const auto& [id, layer] : after) used.insert(layer.parent);
  forgetStandingImages(rememberedBases(storage), used);
  // Bases are keyed by image ID, while results and builds hold it as their value. Entries of
  // images that are gone must go too, or the records would name results that no longer exist.
  std::erase_if(records.bases, [&](const auto& entry) { return !left.count(entry.first); });
  std::erase_if(records.results, [&](const auto& entry) { return !left.count(entry.second); });
  std::erase_if(records.builds, [&](const auto& entry) { return !left.count(entry.second); });
  storage.saveRecords(records);
  // No build runs while the lock is held: what builds left of their run files goes, and with
  // --all and nothing kept the cache mounts.
  removeStaging(stepRunFiles(storage.root(), "").parent_path());
  if (all && filters.empty() && !keepDuration && !keepStorageMB) removeStaging(cacheMounts(storage.root()));
  for (const auto& [id, r] : before)
    if (!after.count(id)) std::cout << json{{"ID", id}, {"Size", r.size}}.dump() << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace

std::set<std::string> dropBrokenCache(const Storage& storage, const std::set<std::string>& broken) {
  auto layers = storage.layers();
  // Faults the caller already knows of are joined with those the storage finds itself.
  std::set<std::string> faulty(broken);
  for (const auto& [id, why] : storage.brokenLayers()) {
    std::cerr << "builderd: layer " << id << " of the cache is not whole (" << why << "): the images on it go" << std::endl;
    faulty.insert(id);
  }
  std::set<std::string> doomed;
  if (faulty.empty()) return doomed;
  for (const auto& image : storage.images()) {
    // The whole chain is checked, not just the top: a damaged layer 1 dooms every image built
    // above it.
    auto chain = Storage::chain(image.layer, layers);
    if (std::any_of(chain.begin(), chain.end(), [&](const auto& id) { return faulty.count(id) > 0; })) doomed.insert(image.id);
  }
  // Leaves before buildah would be run with no image to remove.
  if (doomed.empty()) return doomed;
  std::vector<std::string> rmi{"rmi", "--force", "--"};
  rmi.insert(rmi.end(), doomed.begin(), doomed.end());
  if (auto removed = runBuildah(rmi); removed.status != 0)
    std::cerr << "builderd: removing the images on damaged layers: " << removed.text;
  return doomed;
}

int buildctl(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The address is accepted only as the first argument and is dropped with its value, as the
  // storage is worked on directly.
  if (args.size() >= 2 && args[0] == "--addr") args.erase(args.begin(), args.begin() + 2);
  if (args.empty()) {
    std::cerr << "usage: buildctl [--addr ADDRESS] du|prune [flags]" << std::endl;
    return 2;
  }
  // Bad flags and storage failures arrive here as exceptions and exit with 1; a missing or unknown
  // command exits with 2.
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

}  // namespace builderd
