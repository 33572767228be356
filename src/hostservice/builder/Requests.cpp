/*
 * Carries JSON messages over a socket, one to a line, and turns the paths and values of a build
 * request into a checked copy. A path goes through two stages: stepsBelow compares it as text with
 * a top folder and splits it into names, then resolveBeneath has the kernel open those names from
 * the top's descriptor. checkBuild takes the destination first, because the build folder's name it
 * yields is what the Dockerfile, the context and the bases are then held to. The two descriptors
 * are opened once by the constructor and shared by the checks.
 */
#include "Requests.hpp"

#include <hostservice/detail/InTree.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace builderd {
namespace fs = std::filesystem;
using json = nlohmann::json;

bool sendLine(int fd, const json& message) {
  // JSON escapes a newline inside a string, so the one appended here is the only one in the text.
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  auto text = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, so `done` marks where the next call goes on. Without
    // MSG_NOSIGNAL a client that has left would raise SIGPIPE, which by default ends the process.
    auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a byte at a time so that nothing behind the newline is taken from the socket: there is no
// buffer to keep it in for the next call. Text that is not JSON throws the library's parse error,
// not Refused.
json readRequestLine(int fd) {
  std::string line;
  for (char c;;) {
    auto n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the client left before it answered");
    if (c == '\n') break;
    // Tested before the byte is added and after the newline test, so a line of exactly kLineBytes
    // (1048576) bytes passes and one more byte is refused. The rest of the refused line stays
    // unread in the socket.
    if (line.size() == kLineBytes) throw Refused(lineTooLong());
    line += c;
  }
  return json::parse(line);
}

std::string lineTooLong() { return "a line of the client is longer than " + std::to_string(kLineBytes) + " bytes"; }

namespace {

// Entries of the share that are the builder's own, never a build's folder.
const std::set<std::string> kBuilderOwn{"bases", "storage"};

[[noreturn]] void refuse(const std::string& field, const std::string& value, const std::string& why) {
  throw Refused("the " + field + " \"" + value + "\" " + why);
}

// The string `key` of `object`, "" when it has none.
std::string text(const json& object, const char* key, const std::string& field) {
  // The const operator[] needs the key to exist, so contains must come first. A null counts as
  // absent.
  if (!object.contains(key) || object[key].is_null()) return "";
  if (!object[key].is_string()) throw Refused("the " + field + " is not a string");
  return object[key].get<std::string>();
}

std::vector<std::string> texts(const json& object, const char* key, const std::string& field) {
  if (!object.contains(key) || object[key].is_null()) return {};
  const auto& list = object[key];
  // Looks at each item before the conversion below, so that a wrong type ends in Refused and not
  // in the library's own type error.
  if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const json& item) { return item.is_string(); }))
    throw Refused("the " + field + "s are not a list of strings");
  return list.get<std::vector<std::string>>();
}

// A value that reaches buildah's command line, or names a path: never one that reads as an option.
void notAnOption(const std::string& field, const std::string& value) {
  if (value.starts_with("-")) refuse(field, value, "begins with \"-\"");
}

// The steps of `path` below `top`: `path` is absolute, lies below `top` as written, and each step
// below it is a name (".." refused).
std::vector<std::string> stepsBelow(const fs::path& top, const std::string& path, const std::string& field) {
  if (path.empty()) throw Refused("the request names no " + field);
  notAnOption(field, path);
  const fs::path given(path);
  if (!given.is_absolute()) refuse(field, path, "is not an absolute path");
  auto part = given.begin();
  // Compared step by step, not as a string prefix: below /srv/share, /srv/share2/x fails at
  // "share2", while /srv/share/b1/out leaves "b1" and "out". `top` must have no trailing slash,
  // whose empty last step would have to match too; plain sees to that.
  for (const auto& step : top) {
    if (part == given.end() || *part != step) refuse(field, path, "lies outside the builder's build folders");
    ++part;
  }
  std::vector<std::string> steps;
  for (; part != given.end(); ++part) {
    const auto step = part->string();
    if (step == "..") refuse(field, path, "names \"..\"");
    // A trailing slash gives an empty step. Dropping it and "." keeps the callers' counting of
    // steps true: b1/./out/ is two steps.
    if (!step.empty() && step != ".") steps.push_back(step);
  }
  return steps;
}

// A folder is enforced by the open itself, through O_DIRECTORY; a file is known only from the
// fstat after it.
enum class Kind { folder, file };

// Opens `steps` below the directory `top` with no link followed and no step out of it, and checks
// that it is of `kind`. `missing` allows it not to exist.
void resolveBeneath(int top, const std::vector<std::string>& steps, Kind kind, const std::string& field,
                    const std::string& path, bool missing = false) {
  std::string relative;
  for (const auto& step : steps) relative += (relative.empty() ? "" : "/") + step;
  // No steps means `top` itself, and openat2 would fail with ENOENT on an empty path.
  if (relative.empty()) relative = ".";
  open_how how{};
  // O_PATH only locates the entry: it needs no read permission on it, and a fifo in its place does
  // not block.
  how.flags = O_PATH | O_CLOEXEC | (kind == Kind::folder ? O_DIRECTORY : 0);
  // A link met on the way fails with ELOOP and a step out of `top` with EXDEV, which the messages
  // below rely on. Mount points may be crossed, as RESOLVE_NO_XDEV is not set.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // The kernel answers EAGAIN when a concurrent change kept it from vouching for the lookup. The
  // tries are bounded; if the last one fails so too, the general refusal below reports it.
  for (int attempt = 1; attempt <= hostservice::detail::kInTreeTries; ++attempt) {
    fd = ::syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0) {
    const int error = errno;
    // ENOENT does not tell which step is absent, so `missing` also lets an absent parent folder
    // through. A caller that needs the parent checks it on its own.
    if (error == ENOENT && missing) return;
    if (error == ELOOP) refuse(field, path, "passes through a symbolic link");
    if (error == EXDEV) refuse(field, path, "lies outside the builder's build folders");
    if (error == ENOENT) refuse(field, path, "does not exist");
    if (error == ENOTDIR) refuse(field, path, kind == Kind::folder ? "is not a folder" : "passes through what is no folder");
    refuse(field, path, std::string("cannot be opened: ") + std::strerror(error));
  }
  struct stat st {};
  const bool known = ::fstat(static_cast<int>(fd), &st) == 0;
  ::close(static_cast<int>(fd));
  // A failed fstat counts as no regular file. The descriptor is already closed here, so the throw
  // leaks nothing.
  if (kind == Kind::file && !(known && S_ISREG(st.st_mode))) refuse(field, path, "is not a regular file");
}

// A path below `top` (opened as `topFd`) whose first steps are `within` and which goes on below
// them as far as `depth` asks (0: `within` itself will do); gives it as resolved.
std::string beneath(int topFd, const fs::path& top, const std::vector<std::string>& within, const std::string& path,
                    Kind kind, const std::string& field, std::size_t depth = 0, bool missing = false) {
  auto steps = stepsBelow(top, path, field);
  // The size test must come first: std::equal reads as many steps as `within` has. With {"bases",
  // "b1", "mounts"} and depth 1, at least four steps are needed.
  if (steps.size() < within.size() + depth || !std::equal(within.begin(), within.end(), steps.begin()))
    refuse(field, path, "lies outside the build's own folders");
  resolveBeneath(topFd, steps, kind, field, path, missing);
  auto resolved = top;
  for (const auto& step : steps) resolved /= step;
  return resolved.string();
}

// A folder of the share that is a build's: none of the builder's own.
std::string buildFolderOf(const fs::path& share, const std::string& path, const std::string& field) {
  auto steps = stepsBelow(share, path, field);
  // A test of the text alone, which opens nothing. Entries that begin with a dot are refused along
  // with the builder's own, and emptiness is tested before front() is used.
  if (steps.empty() || kBuilderOwn.count(steps.front()) || steps.front().starts_with("."))
    refuse(field, path, "lies outside the builder's build folders");
  return steps.front();
}

bool isImageId(const std::string& id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

bool isName(const std::string& text, const std::string& more) {
  // Taken as unsigned char because isalnum is undefined for negative values, which bytes above 127
  // can be as plain char.
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
    return std::isalnum(c) || more.find(static_cast<char>(c)) != std::string::npos;
  });
}

// `path` as written without "." steps or a trailing slash: the form a request's paths are compared to.
fs::path plain(const fs::path& path) {
  // Normalizing keeps a trailing slash: /srv/share/ has an empty filename, and parent_path then
  // gives /srv/share. The root has no filename either and is returned as it is.
  auto normal = path.lexically_normal();
  return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

}  // namespace

// A failed open does not throw here. It leaves the descriptor at -1, and the request that needs it
// is refused: any build without the share, only bases with mounts without the storage.
BuildFolders::BuildFolders(const fs::path& share, const fs::path& storage) : share_(plain(share)), storage_(plain(storage)) {
  if (!share.empty()) shareFd_ = ::open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  storageFd_ = ::open(storage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

BuildFolders::~BuildFolders() {
  if (shareFd_ >= 0) ::close(shareFd_);
  if (storageFd_ >= 0) ::close(storageFd_);
}

// For /srv/share/b1/out.tar gives "b1". This holds because checkBuild accepts only a destination
// of two steps below the share.
std::string BuildFolders::buildName(const json& checked) {
  return fs::path(checked.at("destination").get<std::string>()).parent_path().filename().string();
}

json BuildFolders::checkBuild(const json& request) const {
  if (shareFd_ < 0) throw Refused("builderd has no share to build in");
  json checked = request;
  const auto tag = text(request, "tag", "tag");
  if (tag.empty()) throw Refused("the request names no tag");
  notAnOption("tag", tag);
  notAnOption("platform", text(request, "platform", "platform"));
  notAnOption("target", text(request, "target", "target"));
  for (const auto& item : texts(request, "buildArgs", "build argument")) {
    if (item.empty() || item.front() == '=') refuse("build argument", item, "names no key");
    notAnOption("build argument", item);
  }
  for (const auto& item : texts(request, "labels", "label")) {
    if (item.empty() || item.front() == '=') refuse("label", item, "names no key");
    notAnOption("label", item);
  }
  // Called for its throw alone; the list is not needed here.
  texts(request, "known", "known blob");
  if (request.contains("noCache") && !request["noCache"].is_boolean()) throw Refused("noCache is not true or false");

  // The destination is a file of a build's folder, and the staging is that build's.
  const auto destination = text(request, "destination", "destination");
  const auto name = buildFolderOf(share_, destination, "destination");
  // Exactly the folder and a file in it: b1/out.tar passes, b1 alone or b1/sub/out.tar does not.
  if (stepsBelow(share_, destination, "destination").size() != 2)
    refuse("destination", destination, "is not a file of a build's folder");
  // The folder must exist already. It is checked apart because the next call tolerates an absent
  // destination and could not tell an absent folder from it.
  beneath(shareFd_, share_, {name}, fs::path(destination).parent_path().string(), Kind::folder, "destination");
  checked["destination"] = beneath(shareFd_, share_, {name}, destination, Kind::file, "destination", 1, true);
  if (request.contains("stage")) {
    const auto stage = text(request, "stage", "stage");
    if (stage != name) refuse("stage", stage, "is not the staging of the build's folder");
  }
  // The Dockerfile and the context are the build's own, beside its destination (a path out of
  // every build's folder is refused as such first).
  const auto dockerfile = text(request, "dockerfile", "Dockerfile");
  buildFolderOf(share_, dockerfile, "Dockerfile");
  checked["dockerfile"] = beneath(shareFd_, share_, {name}, dockerfile, Kind::file, "Dockerfile", 1);
  const auto context = text(request, "contextDir", "context");
  buildFolderOf(share_, context, "context");
  // Depth 1 keeps the context below the build folder: the folder itself, which holds the
  // destination, is refused.
  checked["contextDir"] = beneath(shareFd_, share_, {name}, context, Kind::folder, "context", 1);
  // Without "bases" the list is empty, but a null there is passed on and refused as no list.
  checked["bases"] = checkBases(request.value("bases", json::array()), name);
  return checked;
}

json BuildFolders::checkBases(const json& bases, const std::string& name) const {
  if (!bases.is_array()) throw Refused("the bases are not a list");
  json checked = json::array();
  for (auto base : bases) {
    if (!base.is_object()) throw Refused("a base is not an object");
    const auto id = text(base, "id", "base image ID");
    if (!isImageId(id)) refuse("base image ID", id, "is not an image ID");
    const auto ref = text(base, "ref", "base image's name in its layout");
    if (!isName(ref, "._-") || ref.front() == '-' || ref.front() == '.')
      refuse("base image's name in its layout", ref, "is not a name");
    // The name its Dockerfile gives it names a build context: "NAME=container-image://ID".
    const auto written = text(base, "written", "base image name");
    notAnOption("base image name", written);
    // "=" is not among the characters allowed, so the name cannot move the point where NAME ends
    // in that argument.
    if (!isName(written, "._-/:@")) refuse("base image name", written, "is not an image reference");
    const auto layout = text(base, "layout", "base image layout");
    base["layout"] = beneath(shareFd_, share_, {"bases", name}, layout, Kind::folder, "base image layout");
    if (base.contains("mounts")) {
      json mounts = json::array();
      if (storageFd_ < 0) throw Refused("builderd cannot open its storage");
      for (const auto& mount : texts(base, "mounts", "base image mount"))
        mounts.push_back(beneath(storageFd_, storage_, {"bases", name, "mounts"}, mount, Kind::folder, "base image mount", 1));
      // The layers of the image each mount holds with those below it.
      const auto counts = base.value("mountLayers", json());
      // Without mountLayers `counts` is null, which is no array, so the list is required even when
      // mounts is empty.
      if (!counts.is_array() || counts.size() != mounts.size())
        throw Refused("the base image mounts do not say how many layers they hold");
      for (const auto& count : counts)
        if (!count.is_number_integer() || count.get<std::int64_t>() < 1)
          throw Refused("a base image mount's layers are not a count");
      base["mounts"] = std::move(mounts);
    }
    if (base.contains("snapshots")) {
      if (!base["snapshots"].is_object()) throw Refused("the base image snapshots are not an object");
      // `snapshot` refers into `base`, so the assignment below replaces the path in place under
      // its key.
      for (auto& [diffId, snapshot] : base["snapshots"].items()) {
        if (!snapshot.is_string()) throw Refused("a base image snapshot is not a string");
        snapshot = beneath(shareFd_, share_, {"bases", name}, snapshot.get<std::string>(), Kind::file,
                           "base image snapshot", 1);
      }
    }
    checked.push_back(std::move(base));
  }
  return checked;
}

}  // namespace builderd
