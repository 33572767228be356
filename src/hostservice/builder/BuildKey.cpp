/*
 * Computes a SHA-256 key over what a build's result depends on, or gives none where that cannot be
 * told from the Dockerfile and the context. buildKey drives it: keyable turns down Dockerfiles
 * that draw on outside content, contextReads names the files the steps copy, contextEntries turns
 * those into a sorted path list and addContext feeds them to the one Digest. Doubt about which
 * files are read widens the key to the whole context; doubt about anything else gives no key. The
 * order of the pieces added is part of the key.
 */
#include "BuildKey.hpp"
#include "Storage.hpp"

#include <hostservice/detail/Lower.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

namespace builderd {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using hostservice::detail::lower;

// The instructions of a Dockerfile, continuation lines joined, comments left out, each as its
// words; none when an escape directive other than the backslash is given.
std::optional<std::vector<std::vector<std::string>>> instructions(const std::string& dockerfile) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(dockerfile);
  std::string line, pending;
  bool directives = true;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    // Blank and comment lines are passed over without touching `pending`, so they do not end a
    // continued instruction.
    if (line[start] == '#') {
      if (directives) {
        auto text = lower(line.substr(start + 1));
        text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
        // With another escape character the joining of lines below would be wrong, so the
        // Dockerfile counts as unreadable. Only comments ahead of the first instruction are looked
        // at.
        if (text.starts_with("escape=") && text != "escape=\\") return std::nullopt;
      }
      continue;
    }
    directives = false;
    auto end = line.find_last_not_of(" \t\r");
    bool continued = line[end] == '\\';
    // The backslash is cut off and a space put in its place: "COPY a \" followed by "b /x" gives
    // the words COPY, a, b, /x.
    pending += line.substr(start, end + 1 - start - (continued ? 1 : 0)) + " ";
    if (continued) continue;
    std::istringstream words(pending);
    std::vector<std::string> instruction;
    for (std::string word; words >> word;) instruction.push_back(word);
    out.push_back(std::move(instruction));
    pending.clear();
  }
  if (!pending.empty()) return std::nullopt;  // a continuation at the end
  return out;
}

// A running SHA-256. hex() finalises the context, so it is called once, after the last add().
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("cannot compute a digest");
  }
  // For example "ab", "c" is hashed as 2:ab1:c, but "a", "bc" as 1:a2:bc.
  void add(std::string_view bytes) {
    // Each piece with its length, so that no two sequences of pieces read alike.
    auto size = std::to_string(bytes.size()) + ":";
    EVP_DigestUpdate(context_.get(), size.data(), size.size());
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    return hexDigits(digest, size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The entries of the context below `root` that the key reads, by relative path: all of them, or
// those of `sources` (each a file, or a folder and all below it) and the ignore file. False where
// they cannot be listed, or a source is a link (its target could be anywhere in the context).
bool contextEntries(const fs::path& root, const std::optional<std::vector<std::string>>& sources,
                    std::vector<std::string>& paths) {
  std::error_code ec;
  auto below = [&](const std::string& top) {
    const auto start = top.empty() ? root : root / top;
    // The folder itself is listed too, so that its own mode, owner and times count. Links to
    // folders below it are listed but not entered.
    if (!top.empty()) paths.push_back(top);
    for (fs::recursive_directory_iterator it(start, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
      paths.push_back(it->path().lexically_relative(root).string());
    return !ec;
  };
  if (!sources) {
    if (!below("")) return false;
  } else {
    for (const auto& source : *sources) {
      const auto status = fs::symlink_status(root / source, ec);
      // Tested before `ec`, which may be set for a missing path as well.
      if (status.type() == fs::file_type::not_found) continue;  // the build fails on it
      if (ec || status.type() == fs::file_type::symlink) return false;
      if (status.type() == fs::file_type::directory) {
        if (!below(source)) return false;
      } else {
        paths.push_back(source);
      }
    }
    if (fs::exists(fs::symlink_status(root / ".dockerignore", ec))) paths.push_back(".dockerignore");
  }
  // Directory iteration has no fixed order, and sources may overlap (src and src/a.txt), so the
  // list is sorted and then freed of repeats; std::unique only drops neighbours.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return true;
}

// Each entry of `paths` below `root` in order: its metadata, a link's target, a file's bytes.
bool addContext(Digest& digest, const fs::path& root, const std::vector<std::string>& paths, std::int64_t limit) {
  std::error_code ec;
  std::int64_t total = 0;
  std::vector<char> buffer(1 << 16);
  for (const auto& relative : paths) {
    auto path = root / relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    std::ostringstream meta;
    // Times are included, so a file rewritten with the same bytes still gives another key.
    meta << st.st_mode << ' ' << st.st_uid << ' ' << st.st_gid << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
         << st.st_mtim.tv_nsec << ' ' << st.st_nlink << ' ' << st.st_rdev;
    digest.add(relative);
    digest.add(meta.str());
    if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(path, ec);
      if (ec) return false;
      digest.add(target.string());
    } else if (S_ISREG(st.st_mode)) {
      total += st.st_size;
      if (total > limit) return false;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return false;
      std::int64_t read = 0;
      for (;;) {
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Each read is a piece of its own: a file of 100000 bytes is added as 65536 and 34464.
        // Changing the buffer's size therefore changes the keys of larger files.
        digest.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        read += n;
      }
      ::close(fd);
      // Catches a file that grew or shrank since lstat, and a read error, which leaves the loop
      // just as the end of the file does.
      if (read != st.st_size) return false;
    }
  }
  return true;
}

// A COPY or ADD source as a path below the context's top; none for one the key cannot follow.
std::optional<std::string> plainSource(std::string source) {
  // Heredocs, wildcards, escapes and variables would have to be expanded first. A plain "/src/"
  // becomes "src", while "." is refused below and so leads to the whole context.
  if (source.starts_with("<<") || source.find_first_of("*?[\\$") != std::string::npos) return std::nullopt;
  auto path = fs::path(source).relative_path().lexically_normal().string();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty() || path == "." || path == ".." || path.starts_with("../")) return std::nullopt;
  return path;
}

}  // namespace

// None means the reads cannot be told; an empty list means that no step reads the context.
std::optional<std::vector<std::string>> contextReads(const std::string& dockerfile) {
  auto parsed = instructions(dockerfile);
  if (!parsed) return std::nullopt;
  std::vector<std::string> sources;
  for (const auto& words : *parsed) {
    if (words.empty()) continue;
    const auto command = lower(words[0]);
    // A trigger's own instruction is not parsed here, so what it would read stays unknown.
    if (command == "onbuild") return std::nullopt;
    std::size_t i = 1;
    bool fromContext = true;
    for (; i < words.size() && words[i].starts_with("--"); ++i) {
      const auto flag = lower(words[i]);
      if (flag.starts_with("--from=")) fromContext = false;
      if (command == "run" && flag.starts_with("--mount=")) {
        // A bind mount (the default kind) of no other image or stage is of the context.
        std::istringstream options(flag.substr(8));
        bool bind = true, other = false;
        for (std::string option; std::getline(options, option, ',');) {
          if (option.starts_with("type=")) bind = option == "type=bind";
          if (option.starts_with("from=")) other = true;
        }
        if (bind && !other) return std::nullopt;
      }
    }
    if ((command != "copy" && command != "add") || !fromContext) continue;
    // At least one source and a destination must follow the flags; the JSON array form is not
    // parsed.
    if (i + 2 > words.size() || words[i].starts_with("[")) return std::nullopt;
    // The last word is the destination: in "COPY --chown=1 a b /dst/" i is 2 and j takes 2 and 3,
    // giving a and b.
    for (auto j = i; j + 1 < words.size(); ++j) {
      auto source = plainSource(words[j]);
      if (!source) return std::nullopt;
      sources.push_back(std::move(*source));
    }
  }
  return sources;
}

bool keyable(const std::string& dockerfile) {
  auto parsed = instructions(dockerfile);
  if (!parsed) return false;
  // Stage names are gathered in a pass of their own, before any --from is judged. A number also
  // passes, as a stage's index.
  std::set<std::string> stages;
  for (const auto& words : *parsed)
    if (words.size() >= 4 && lower(words[0]) == "from" && lower(words[words.size() - 2]) == "as")
      stages.insert(lower(words.back()));
  auto knownSource = [&](const std::string& name) {
    return stages.count(lower(name)) > 0 ||
           (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }));
  };
  for (const auto& words : *parsed) {
    if (words.empty()) continue;
    auto command = lower(words[0]);
    std::size_t i = 1;
    for (; i < words.size() && words[i].starts_with("--"); ++i) {
      const auto& flag = words[i];
      // Any other name may stand for an image whose content changes while the Dockerfile's text
      // does not.
      if (lower(flag).starts_with("--from=") && !knownSource(flag.substr(7))) return false;
      if (lower(flag).starts_with("--mount=")) {
        std::istringstream options(flag.substr(8));
        for (std::string option; std::getline(options, option, ',');)
          if (lower(option).starts_with("from=") && !knownSource(option.substr(5))) return false;
      }
    }
    // Only the image word is tested, the flags having been skipped: "FROM $BASE" gives no key.
    if (command == "from" && i < words.size() && words[i].find('$') != std::string::npos) return false;
    // What a remote source delivers can change under the same address.
    if (command == "add")
      for (; i < words.size(); ++i)
        if (words[i].find("://") != std::string::npos || words[i].starts_with("git@")) return false;
  }
  return true;
}

// Request fields not added here do not affect the key, so a new one that alters the result has to
// join `inputs`. With `baseTriggers` the Dockerfile's own sources are not relied on and the whole
// context counts.
std::optional<std::string> buildKey(const json& request, const std::string& dockerfile, bool baseTriggers,
                                    std::int64_t contextLimit) {
  if (!keyable(dockerfile)) return std::nullopt;
  Digest digest;
  digest.add(dockerfile);
  json bases = json::array();
  for (const auto& base : request.value("bases", json::array()))
    bases.push_back({base.value("written", ""), base.value("id", "")});
  json inputs{{"platform", request.value("platform", "")},
              {"buildArgs", request.value("buildArgs", json::array())},
              {"labels", request.value("labels", json::array())},
              {"target", request.value("target", "")},
              {"bases", bases}};
  // nlohmann::json keeps object keys sorted, so equal inputs dump to equal text; arrays keep the
  // request's order.
  digest.add(inputs.dump());
  // What of the context the steps read; all of it where the key cannot tell.
  auto reads = baseTriggers ? std::nullopt : contextReads(dockerfile);
  const fs::path root = request.value("contextDir", "");
  std::vector<std::string> paths;
  // A linked or unlistable source falls back to the whole context. The reset makes the next test
  // take that path, and the partly filled list is emptied first.
  if (reads && !contextEntries(root, reads, paths)) {
    reads.reset();
    paths.clear();
  }
  if (!reads && !contextEntries(root, std::nullopt, paths)) return std::nullopt;
  // Keeps the two kinds of key apart even where both list the same paths.
  digest.add(reads ? "the files read" : "the whole context");
  if (!addContext(digest, root, paths, contextLimit)) return std::nullopt;
  return digest.hex();
}

}  // namespace builderd
