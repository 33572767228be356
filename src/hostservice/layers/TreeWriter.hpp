#pragma once
// Writes a layer's entries over a root directory with descriptors (internal to hs_layers): see
// LayerApplier.hpp for what it keeps and how it resolves paths.

#include "LayerEntries.hpp"

#include <filesystem>
#include <memory>
#include <string>

struct archive;
struct archive_entry;

namespace hostservice::layers {

class TreeWriter {
 public:
  TreeWriter(std::string layer, const std::filesystem::path& root, Whiteouts whiteouts);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Applies one entry, whose data `in` reads next.
  void apply(archive* in, archive_entry* e);
  // Directory times, once nothing more is written in them.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostservice::layers
