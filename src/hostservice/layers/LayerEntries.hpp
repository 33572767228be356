#pragma once
// How a layer's tar entries read, for every writer of layers (over descriptors, and straight into
// an ext4 image): an entry's name below the root, what it does there (makes something, links,
// hides a name, makes its directory opaque), the limits the kernel holds names and symlink
// targets to (links: ext4::kLinkMax), and which extended attributes of the image's content are
// set.

#include <hostservice/Error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct archive_entry;

namespace hostservice::layers {

// A path as the kernel takes it, its terminating NUL included, and a symlink's target; one name
// in it.
inline constexpr std::size_t kPathMax = 4096;
inline constexpr std::size_t kNameMax = 255;

// How whiteouts are written: carried out (what they hide goes), or as an overlay reads them in a
// layer's own directory (a character device 0:0 for a hidden name, "trusted.overlay.opaque" and
// "user.overlay.opaque" on an opaque directory).
enum class Whiteouts { apply, asOverlay };

// An entry the kernel would refuse as the layer names it: it fails the layer. what() is the
// entry as messages show it and why ("a/b: too many links").
class Refused : public std::runtime_error {
 public:
  Refused(std::string_view entry, std::string_view reason);
};

// How a writer fails a layer for an entry it refused (invalidArgument, "cannot apply layer NAME:
// ENTRY: REASON"): no other writer takes it either.
class RefusedLayer : public HostError {
 public:
  RefusedLayer(std::string_view layer, const Refused& refused);
};

// An entry's name as messages show it: a long one shortened, with its length.
std::string shown(std::string_view name);

// A name below the root: "a/b/c", its directory "a/b" ("" for the root itself) and "c".
struct Name {
  std::string path;
  std::string parent;
  std::string base;
};

enum class Action {
  make,      // a file, directory, link, device or fifo of the entry's type
  link,      // a hard link to `target`
  hide,      // a whiteout: `hidden` goes from the entry's directory
  opaque,    // what the layers below put in the entry's directory goes
  nothing,   // a whiteout of no name: only its directory is made
};

struct Entry {
  Action action = Action::make;
  Name name;
  std::string hidden;
  Name target;
};

// The entry `e` as the layer means it, or none when it names the root. "." and empty parts are
// dropped and ".." taken back. Throws Refused for a name (or link target) that leads out of the
// root, is longer than kPathMax as "/" + path or has a part longer than kNameMax, and for a hard
// link to the root.
std::optional<Entry> interpret(archive_entry* e);

// The extended attributes of `e` that are set on the file or directory it makes: those the kernel
// takes for root (a known namespace; a file capability in a form it reads), and none of the
// overlay's own ("trusted.overlay.*", "user.overlay.*"), which image content never sets.
std::vector<std::pair<std::string, std::string>> attributes(archive_entry* e);

}  // namespace hostservice::layers
