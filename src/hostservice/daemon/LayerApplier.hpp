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
// device nodes, fifos, symlinks and sparse data. An entry that cannot be made (a name leading
// out, a parent that is a dangling symlink or a file, a socket) is left out; a file system that
// is full, read-only or failing (ENOSPC, EDQUOT, EROFS, EIO) fails the layer, naming the entry.
// An opaque marker removes what the layers below put in its directory, at any depth; what this
// layer wrote there stays.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace hostservice::daemon {

// `consumed`, when given, hears how many more bytes of the layer file were read, as reading
// goes on. Throws HostError (internalError) when the layer cannot be read or a file system
// error above fails it.
void applyLayer(const std::filesystem::path& layer, const std::filesystem::path& root,
                const std::function<void(std::int64_t)>& consumed = {});

}  // namespace hostservice::daemon
