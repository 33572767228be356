#pragma once
// Hostile layers that reach for a host folder from a root beside it, for every unpack path's
// tests: the host folder, each case's layers and what the root holds afterwards.

#include "../HostLibs/TarFixture.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hostile_layers {

using Layer = std::function<void(hostlibs_test::TarWriter&)>;

struct Case {
  const char* what;
  std::vector<Layer> layers;
  std::vector<std::string> present;  // inside the root, afterwards
  std::vector<std::string> absent;
  const char* fails = nullptr;  // what the unpack fails with, where it must fail
  // Changes the file of the last layer once it is written (cuts it, say).
  std::function<void(const std::filesystem::path&)> afterwards = {};
};

// Applies a case with `apply`, which gives whether it took the layers at all: where c.fails says
// so, it must fail naming that or take nothing; else it must not fail.
void expectOutcome(const Case& c, const std::function<bool()>& apply);

// Makes the host folder afresh: `host`/data with files, a subfolder and a symlink.
void makeHost(const std::filesystem::path& host);

// Layers that reach for `host` (its folder "data") from a root beside it.
std::vector<Case> hostileCases(const std::filesystem::path& host);

// Every name below `dir` with its kind, mode, owner, link count, content digest or link target.
std::string treeHash(const std::filesystem::path& dir);

// Removes `dir` and all below it, however deep.
void removeTree(const std::filesystem::path& dir);

// The case's layers as tar files `prefix`0.tar, `prefix`1.tar… in `dir`.
std::vector<std::filesystem::path> layerFiles(const Case& c, const std::filesystem::path& dir, const std::string& prefix);

}  // namespace hostile_layers
