#pragma once
// The one directory that holds the server's work files (spooled uploads, unpacked and converted
// image archives, exports): $HOME/.keelbridge/work, mode 0700, emptied at start-up so that what
// a killed server left there is reclaimed by the next start.

#include <filesystem>
#include <string>

namespace keelbridge::WorkFiles {

// The work directory below `homeDirectory`.
std::filesystem::path directoryFor(const std::string& homeDirectory);

// Creates the work directory (mode 0700) or restricts and empties the one there, and makes it
// the root of every later work file. Throws std::filesystem::filesystem_error when it cannot.
void prepare(const std::string& homeDirectory);

// The root set by prepare(); the system temporary directory before that (tests, tools).
std::filesystem::path root();

}  // namespace keelbridge::WorkFiles
