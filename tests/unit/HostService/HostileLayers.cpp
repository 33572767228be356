/*
 * Turns descriptions of hostile tar layers into files and judges how an unpack dealt with them.
 * hostileCases gives closures that write entries aimed at the folder makeHost fills, and
 * layerFiles runs each closure on a tar writer, one file per layer in the order they are to be
 * applied. A test's own unpack call then goes through expectOutcome, which compares its failure
 * with the one the case names. treeHash gives a text of a folder's state, so that two calls show
 * whether anything in between touched it. The host folder has to be made before its state is
 * taken.
 */
#include "HostileLayers.hpp"

#include <hostservice/detail/InTree.hpp>
#include <hostservice/oci/Digest.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hostile_layers {
namespace fs = std::filesystem;
using hostlibs_test::TarWriter;

namespace {

// Binary mode keeps the bytes as they are for the digest. A file that cannot be opened reads as an
// empty string, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host folder as the layers would name it: absolute, and relative from a depth in the root.
std::string up(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "../";
  return s;
}

std::string repeated(const std::string& part, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += part;
  return s;
}

// A tree 40,000 directories deep, each name in it under 4,096 bytes: "t" and 2,000 levels of
// "a" below it, then 2,000 more below each of the symlinks s1, s2…, each of which leads to the
// bottom of the levels the one before it made.
Layer deepTree() {
  return [](TarWriter& t) {
    // 1,999 times "a/" and a last "a" make 2,000 names in 3,999 bytes, so "t/" + levels + "/f" is
    // 4,003 bytes long.
    const std::string levels = repeated("a/", 1999) + "a";
    t.dir("t").file("t/" + levels + "/f", "f").symlink("s1", "t/" + levels);
    // The 19 rounds add 2,000 levels each to the first 2,000, which makes 40,000. The order
    // matters: round k writes through s<k>, which the round before made. Resolving s19 follows 19
    // links in turn, below the 40 that Linux allows in one lookup.
    for (int k = 1; k < 20; ++k) {
      const std::string link = "s" + std::to_string(k);
      t.file(link + "/" + levels + "/f", "f").symlink("s" + std::to_string(k + 1), link + "/" + levels);
    }
  };
}

}  // namespace

// Works from a descriptor of the parent and the last name of `dir`, so `dir` needs a parent in its
// path and no slash at its end, which would leave the filename empty. The result of removeBeneath
// is null on success.
void removeTree(const fs::path& dir) {
  const int parent = ::open(dir.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0) << dir;
  const char* failed = hostservice::detail::removeBeneath(parent, dir.filename().string());
  ::close(parent);
  EXPECT_EQ(failed, nullptr) << dir << ": " << std::strerror(errno);
}

void makeHost(const fs::path& host) {
  // What an earlier case did to the folder must not carry over into the next one's comparison.
  fs::remove_all(host);
  fs::create_directories(host / "data" / "sub");
  std::ofstream(host / "data" / "secret") << "secret";
  std::ofstream(host / "data" / "keep") << "keep";
  std::ofstream(host / "data" / "sub" / "deep") << "deep";
  // The target is relative, so the link leads to the "secret" beside it wherever `host` lies.
  fs::create_symlink("secret", host / "data" / "alias");
  ::chmod((host / "data" / "secret").c_str(), 0600);
}

std::vector<fs::path> layerFiles(const Case& c, const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < c.layers.size(); ++i) {
    files.push_back(dir / (prefix + std::to_string(i) + ".tar"));
    // The writer lives for one round only, so each file is finished and its writer gone before the
    // next begins, and before `afterwards` changes the last one.
    TarWriter tar(files.back());
    c.layers[i](tar);
    tar.finish();
  }
  if (c.afterwards && !files.empty()) c.afterwards(files.back());
  return files;
}

// The result is no hash but sorted text, one line per entry. The mode is octal with the file type
// in it: the "secret" of makeHost starts as "data/secret 100600", then come owner, link count,
// modification time in seconds and digest. `dir` itself has no line. A folder that is missing
// gives an empty string, so a caller comparing two results should know that the folder was there.
std::string treeHash(const fs::path& dir) {
  std::ostringstream out;
  std::error_code ec;
  std::vector<std::string> lines;
  // Symlinks to directories are listed but not entered, the iterator's default. An error while
  // stepping ends the walk without throwing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << it->path().lexically_relative(dir).string() << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid
         << ":" << st.st_gid << " " << st.st_nlink << " " << st.st_mtim.tv_sec;
    if (S_ISREG(st.st_mode)) line << " " << hostservice::oci::sha256Digest(slurp(it->path()));
    if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(it->path()).string();
    lines.push_back(line.str());
  }
  // The iterator gives entries in no specified order; sorted, equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out << l << "\n";
  return out.str();
}

// An `apply` that returns false passes whether or not the case names a failure. An exception
// passes only if its text contains c.fails. The lists `present` and `absent` are not looked at
// here and remain for the caller to check.
void expectOutcome(const Case& c, const std::function<bool()>& apply) {
  try {
    if (apply() && c.fails) ADD_FAILURE() << c.what << ": applied, where it fails with " << c.fails;
  } catch (const std::exception& e) {
    if (!c.fails) ADD_FAILURE() << c.what << ": " << e.what();
    else EXPECT_NE(std::string(e.what()).find(c.fails), std::string::npos) << c.what << ": " << e.what();
  }
}

// The closures outlive this call, so those that need the paths capture them by value. `host` must
// be absolute: substr(1) drops the leading slash to get the same path relative to /.
std::vector<Case> hostileCases(const fs::path& host) {
  const std::string data = (host / "data").string();
  // For a host of /tmp/h this is 24 times "../" and then "tmp/h/data". Surplus steps do no harm,
  // since ".." at / stays at /.
  const std::string climb = up(24) + data.substr(1);  // enough ".." to reach / from any root
  return {
      {"an absolute symlink, then a whiteout through it",
       {[=](TarWriter& t) { t.symlink("x", data); }, [](TarWriter& t) { t.file("x/.wh.secret", ""); }},
       {"x"}, {}},
      {"an absolute symlink, then an opaque marker through it",
       {[=](TarWriter& t) { t.symlink("x", data); }, [](TarWriter& t) { t.file("x/.wh..wh..opq", ""); }},
       {"x"}, {}},
      {"a symlink and an opaque marker through it in one layer",
       {[=](TarWriter& t) { t.symlink("x", data).file("x/.wh..wh..opq", ""); }}, {"x"}, {}},
      {"an absolute symlink, then a file replacing one through it",
       {[=](TarWriter& t) { t.symlink("x", data); }, [](TarWriter& t) { t.file("x/secret", "written"); }},
       {}, {}, "x/secret: resolve: Not a directory"},
      {"a relative symlink climbing out, then whiteouts and a file through it",
       {[=](TarWriter& t) { t.dir("a").dir("a/b").symlink("a/b/x", climb); },
        [](TarWriter& t) { t.file("a/b/x/.wh.keep", "").file("a/b/x/secret", "written").file("a/b/x/sub/.wh..wh..opq", ""); }},
       {"a/b/x"}, {}, "a/b/x/secret: resolve: Not a directory"},
      {"a chain of links, the last one absolute",
       {[=](TarWriter& t) { t.symlink("a", "b").symlink("b", "c/d").dir("c").symlink("c/d", "/e").symlink("e", data); },
        [](TarWriter& t) { t.file("a/.wh.secret", "").file("a/sub/.wh.deep", "").file("a/keep", "written"); }},
       {"a", "b", "c/d", "e"}, {}, "a/sub/.wh.deep: resolve: Not a directory"},
      {"links through a directory the same layer makes",
       {[=](TarWriter& t) {
         // d/m is relative and leads on through d/l, so followed to its end it names the host's
         // data/sub, which the opaque marker below would empty.
         t.dir("d").symlink("d/l", data).file("d/l/secret", "written").file("d/l/.wh.keep", "").symlink("d/m", "l/sub");
         t.file("d/m/.wh..wh..opq", "");
       }},
       {"d/l", "d/m"}, {}, "d/l/secret: resolve: Not a directory"},
      {"a symlink to the root's parent, its opaque marker",
       {[](TarWriter& t) { t.symlink("up", "..").file("up/.wh..wh..opq", "").file("lower", "l"); },
        [](TarWriter& t) { t.file("up/up/up/.wh.host", "").file("up/.wh.lower", ""); }},
       {}, {"lower"}},
      {"hard links to host files, through names and links",
       {[=](TarWriter& t) { t.symlink("x", data).hardlink("h1", "x/secret").hardlink("h2", up(6) + data.substr(1) + "/secret"); },
        [=](TarWriter& t) { t.hardlink("h3", data + "/secret").hardlink("x/h4", "h1").file("h1", "over"); }},
       {"x", "h1"}, {"h2", "h3"}, "h1: link: No such file or directory"},
      {"names with .. and absolute names",
       {[=](TarWriter& t) {
         // In a/../../escape the first ".." only undoes "a" and the second leaves the root. The
         // absolute name is expected below the root instead: /tmp/h/data/absolute as
         // tmp/h/data/absolute.
         t.file("../escape", "x").file("a/../../escape", "x").file("./../../x", "x").file(data + "/absolute", "inside");
         t.file(up(3) + data.substr(1) + "/.wh.keep", "").file("x/../../" + data.substr(1) + "/.wh.secret", "");
       }},
       {data.substr(1) + "/absolute"}, {"escape", "x"}, "../escape: outside the root"},
      {"a directory entry and a file where a link to the host was",
       {[=](TarWriter& t) { t.symlink("x", data); }, [](TarWriter& t) { t.dir("x").file("x/secret", "mine"); }},
       {"x/secret"}, {}},
      {"a link to a host folder the root does not have, then a file below it",
       {[=](TarWriter& t) { t.symlink("x", (host / "new").string()); }, [](TarWriter& t) { t.file("x/file", "f").dir("x/dir"); }},
       {"x"}, {"x/file"}, "x/file: resolve: Not a directory"},
      {"whiteouts of . and .. and of the link itself",
       {[=](TarWriter& t) { t.symlink("x", data).file("x/.wh..", "").file("x/.wh...", "").file(".wh..", ""); },
        [](TarWriter& t) { t.file(".wh.x", "").file("x/sub/deep", "mine"); }},
       {"x/sub/deep"}, {}},
      // Past the links ext4 holds, a count would wrap and the whiteout free the file that the
      // other names still hold, for `g` to take.
      {"a file with 65,536 more hard links, then a whiteout of it and a new file",
       {[](TarWriter& t) {
          t.file("f", "f");
          // ext4 allows 65,000 links to a file. With "f" as the first, l0 to l64998 fill that up,
          // so l64999 is the one the failure names. A 16-bit count without that limit would go
          // from 1 through 65,537 back to 1.
          for (int i = 0; i < 65536; ++i) t.hardlink("l" + std::to_string(i), "f");
        },
        [](TarWriter& t) { t.file(".wh.f", "").file("g", "g"); }},
       {}, {}, "l64999: too many links"},
      {"a file 20,000 directories deep", {[](TarWriter& t) { t.file(repeated("a/", 20000) + "f", "deep"); }}, {}, {},
       "(40001 bytes): file name too long"},
      // Removing it one call per level deep overflows a stack; one descriptor per level runs out.
      {"a tree 40,000 directories deep through chained symlinks, then a whiteout of its top",
       {deepTree(), [](TarWriter& t) { t.file(".wh.t", ""); }}, {}, {"t"}},
      {"a tree 40,000 directories deep through chained symlinks, then an opaque marker over it",
       {deepTree(), [](TarWriter& t) { t.file("t/.wh..wh..opq", "").file("t/new", "n"); }}, {"t/new"}, {"t/a"}},
      {"a symlink whose target is 5,000 bytes", {[](TarWriter& t) { t.file("f", "f").symlink("long", std::string(5000, 'x')); }},
       {}, {}, "long: file name too long"},
      {"a file 400 directories deep and a name of 255 bytes",
       {[](TarWriter& t) { t.file(repeated("d/", 400) + "f", "deep").file(std::string(255, 'n'), "n"); }},
       {repeated("d/", 400) + "f", std::string(255, 'n')}, {}},
      // A file's header is one block; its data follows it.
      {"a layer cut in the middle of a file's data",
       {[](TarWriter& t) { t.file("a", "a").file("cut", std::string(20000, 'c')).file("z", "z"); }}, {}, {},
       "Truncated tar archive", [](const fs::path& layer) { fs::resize_file(layer, 3 * 512 + 10000); }},
      {"a member that claims more bytes than follow, then the end of the archive",
       {[](TarWriter& t) { t.file("a", "a").file("long", std::string(20000, 'c')); }}, {}, {},
       "Truncated tar archive", [](const fs::path& layer) {
         // Its data cut to one block, the end-of-archive blocks after it.
         fs::resize_file(layer, 3 * 512 + 512);
         // Opened to append, as a plain open would empty the file. The 20,000 bytes claimed are
         // then followed by 512 of data and two zero blocks, 1,536 in all, so a reader must not
         // take the end marker for file data.
         std::ofstream(layer, std::ios::binary | std::ios::app) << std::string(1024, '\0');
       }},
  };
}

}  // namespace hostile_layers
