#pragma once
// The builder's share as the host touches it: the builder can write everything in it, so every
// walk, write, copy and removal there resolves beneath the share and follows no link.

#include <hostservice/UniqueFd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice {

class BuilderShare {
 public:
  // The share at `root`, a folder of the host's own; made where it is missing.
  explicit BuilderShare(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  // `relative` in the share, each step a directory beneath it and no link; an invalid handle with
  // errno where it is not.
  UniqueFd openDirectory(const std::filesystem::path& relative) const;
  // Makes the directories of `relative` that are missing and opens the last; throws where a step
  // is not a directory of the share.
  UniqueFd makeDirectories(const std::filesystem::path& relative) const;
  // Creates the file `relative` with `bytes`; throws where the name is taken.
  void writeNew(const std::filesystem::path& relative, std::string_view bytes) const;
  // A copy of the host's file `source` at `relative`, made under another name and renamed into
  // place; a name already there stays as it is.
  void copyIn(const std::filesystem::path& source, const std::filesystem::path& relative) const;
  // Moves the host's `source` into the share as the new name `relative`.
  void bringIn(const std::filesystem::path& source, const std::filesystem::path& relative) const;
  // Removes `relative` and all below it; what is not there is no failure.
  void remove(const std::filesystem::path& relative) const;
  // The names in the directory `relative`; none where it is not a directory of the share.
  std::vector<std::string> list(const std::filesystem::path& relative) const;
  // Moves the file `relative` out of the share to `target` (a new name in a folder of the host's
  // own) and gives it open for reading, or an invalid handle where it is not there; throws,
  // leaving nothing at `target`, unless it is a regular file with no other name.
  UniqueFd take(const std::filesystem::path& relative, const std::filesystem::path& target) const;

 private:
  std::filesystem::path root_;
  UniqueFd fd_;
};

// Removes what builds that have ended left staged in `share`: those whose lock is free, and what
// no lock names.
void sweepStagedBuilds(const BuilderShare& share);

}  // namespace hostservice
