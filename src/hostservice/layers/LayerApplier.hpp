#pragma once
// Applies an image layer (a plain, gzip or zstd tar) over a root directory as if that root were
// `/`. Every path the layer touches (an entry, what a whiteout ".wh.NAME" or an opaque marker
// ".wh..wh..opq" names, what an entry replaces, a hard link's target, and the directories above
// them) is resolved by the kernel inside the root (openat2 with RESOLVE_IN_ROOT): a symlink the
// image holds is followed as the container would follow it, an absolute one from the root, and
// neither a symlink nor ".." leads out of it. Below the resolved directory of an entry only
// descriptors are used, and nothing is followed.
//
// Kept: modes, owners, times, extended attributes (of files and directories), hard links,
// device nodes, fifos, symlinks and sparse data. No entry is left out: one that cannot be made
// (a name leading out, a parent that is a dangling symlink or a file, a hard link to nothing or
// to a whiteout, a socket) fails the layer with the reason (invalidArgument), as does an entry
// the kernel would refuse (a name or symlink target too long, a hard link past the links ext4
// holds); a file system that is full, read-only or failing (ENOSPC, EDQUOT, EROFS, EIO), a
// look-up that renames kept spoiling, and a whiteout, opaque marker or replacement that cannot
// be carried out fail it as the host's failure (internalError), naming the entry. Entries mean what Applier.hpp
// says, as in the ext4 writer. An opaque marker removes what the layers below put in its
// directory, at any depth; what this layer wrote there stays. No walk holds a descriptor per
// level of the tree.
//
// Applied as an overlay layer's own directory (`Whiteouts::asOverlay`), whiteouts are written
// as the overlay reads them instead: a character device 0:0 for a hidden name and the
// "trusted.overlay.opaque" and "user.overlay.opaque" attributes on an opaque directory.

#include "LayerEntries.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace hostservice::layers {

// `consumed`, when given, hears how many more bytes of the layer file were read, as reading
// goes on. Throws HostError (internalError) when the layer cannot be read or a file system
// error above fails it, or a whiteout as an overlay cannot be written; (invalidArgument) for an
// entry that cannot be made. Gives the bytes of the tar the layer holds (decompressed). With
// `digest`, the file is checked against it once read (NotItsDigest, LayerChunks.hpp).
std::int64_t applyLayer(const std::filesystem::path& layer, const std::filesystem::path& root,
                        const std::function<void(std::int64_t)>& consumed = {},
                        Whiteouts whiteouts = Whiteouts::apply,
                        const std::optional<std::string>& digest = std::nullopt);

// The same for a tar that `produce` writes, on a thread of its own, through the sink it is given;
// the sink gives false once the applier has stopped reading, and `produce` then ends. What
// `produce` throws fails the layer. `name` names the layer in messages.
using TarSink = std::function<bool(const void* bytes, std::size_t size)>;
using TarProducer = std::function<void(const TarSink& write)>;
std::int64_t applyTar(const std::string& name, TarProducer produce, const std::filesystem::path& root,
                      Whiteouts whiteouts = Whiteouts::apply);

}  // namespace hostservice::layers
