#pragma once
// What a container's record becomes for the runtime: its processes, its limits, the runtime
// configuration of its folder and the journal replay of its root.

#include <hostservice/Container.hpp>
#include <hostservice/detail/AtomicFile.hpp>
#include <hostservice/runtime/Runtime.hpp>

#include <filesystem>
#include <string>

namespace hostservice::daemon {

runtime::ProcessSpec processSpec(const ProcessConfiguration& p);

// The limits a container runs with: those a client asked for, else the machine's size where it
// is smaller than the host's own; with `askedOnly`, only those asked for.
runtime::Resources limitsOf(const Resources& r, bool askedOnly = false);

// Names the file system image the container's root comes from (relative to the data directory
// when it is inside it). Its folder is left to `later`, synced once the record is written.
void writeRuntimeConfiguration(const std::filesystem::path& dir, const std::string& source, detail::FolderSyncs& later);

// A root that was mounted when the host lost power keeps its last commits in its journal,
// which only a mount would replay: replayed before the server reads or rewrites it, unless a
// loop device holds the image or keelbridge rewrites it (detail::ImageLock) meanwhile.
void replayRootJournal(const std::string& id, const std::filesystem::path& rootfs);

}  // namespace hostservice::daemon
