// What an unpack reads: the store's blobs, and the uncompressed layers a caller hands over as
// its own open files; never a path outside the store.
#include <gtest/gtest.h>

#include <hostservice/Error.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/HostDaemon.hpp"

namespace {

namespace fs = std::filesystem;
using hostservice::runBlocking;
using json = nlohmann::json;

// Sends requests that name a layer by a path or a descriptor number that must be refused, then
// unpacks with a file that is properly handed over.
TEST(ImageUnpack, ALayerFileOfTheCallerIsReadFromItsDescriptorAndNoOtherPathOutsideTheStore) {
  kbtest::HostDaemon daemon;
  auto clients = daemon.clients();
  auto images = clients->images();
  const auto image = runBlocking<std::vector<hostservice::ImageRecord>>([&] {
                       return images->load(kbtest::fixtureImage(), {});
                     }).at(0);
  const auto platform = hostservice::oci::Platform::current();
  const auto config = runBlocking<json>([&] { return images->config(image, platform); });
  const auto manifest = runBlocking<json>([&] { return images->manifest(image, platform); });
  // The diff ID is the digest of the uncompressed layer, while the manifest's digest names the
  // blob as stored. Both lists run in the same order, so index 0 is the same layer in each.
  const std::string diffId = config.at("rootfs").at("diff_ids").at(0);
  const auto blob = runBlocking<fs::path>([&] { return images->contentPath(manifest.at("layers").at(0).at("digest")); });
  // The layer's uncompressed content in a file of the caller's, outside the store.
  const auto layer = daemon.home() / "layer.tar";
  // Unpacks the gzip blob, which gives exactly the bytes the diff ID stands for.
  ASSERT_EQ(kbtest::runCommand("gzip -dc " + kbtest::shellQuote(blob.string()) + " > " + kbtest::shellQuote(layer.string())), 0);

  struct Case {
    const char* what;
    json named;
    std::string message;
  };
  const auto outside = [](const std::string& path) { return "path " + path + " is outside the image store"; };
  const auto notHanded = "uncompressed layer " + diffId + " is no file handed with the request";
  // The path begins inside the store's content directory and climbs out through "..", so comparing
  // only its beginning would let it pass. The error is expected to repeat the path as it was sent.
  const auto wayOut = (daemon.dataDirectory() / "content" / ".." / ".." / "layer.tar").string();
  // A string names a path and a number names a place among the descriptors sent with the request.
  // None are sent here, so even 0 is out of range.
  const Case refused[] = {
      {"a file outside the store", layer.string(), outside(layer.string())},
      {"a host file", "/etc/passwd", outside("/etc/passwd")},
      {"a way out of the store", wayOut, outside(wayOut)},
      {"a descriptor not handed over", 0, notHanded},
      {"no place among the descriptors", -1, notHanded},
  };
  // The raw client sends the request as written, which allows values that the typed
  // unpackWithLayers has no way to express.
  auto raw = clients->raw();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      runBlocking<json>([&] {
        return raw->send("imageUnpack", json{{"image", image}, {"platform", platform}, {"uncompressedLayers", {{diffId, c.named}}}});
      });
      ADD_FAILURE() << "taken";
    } catch (const hostservice::HostError& e) {
      EXPECT_EQ(e.code(), hostservice::ErrorCode::invalidArgument) << e.what();
      EXPECT_EQ(e.message(), c.message);
    }
  }

  // With the stored blob spoilt, only the caller's file can make the snapshot.
  std::ofstream(blob, std::ios::trunc) << "spoilt";
  // The refused requests made no snapshot, so this one has to be built now. An existing snapshot
  // would be reused without reading any layer, and the spoilt blob would go unnoticed.
  const auto snapshot = runBlocking<hostservice::SnapshotInfo>([&] {
    return images->unpackWithLayers(image, platform, {{diffId, layer}});
  });
  EXPECT_TRUE(fs::is_regular_file(snapshot.source));
}

}  // namespace

namespace {

// The counterpart of the test above: here the blob is intact and the caller's file is the one that
// can't be used, so the unpack must fall back to the blob and still succeed.
TEST(ImageUnpack, ACallersLayerThatIsRefusedIsReadAsStored) {
  kbtest::HostDaemon daemon;
  auto images = daemon.clients()->images();
  const auto image = runBlocking<std::vector<hostservice::ImageRecord>>([&] {
                       return images->load(kbtest::fixtureImage(), {});
                     }).at(0);
  const auto platform = hostservice::oci::Platform::current();
  const auto config = runBlocking<json>([&] { return images->config(image, platform); });
  const std::string diffId = config.at("rootfs").at("diff_ids").at(0);
  // The caller's file: a tar whose one name is longer than the kernel takes.
  const auto refused = daemon.home() / "refused.tar";
  // Writes a well-formed tar with a single one-byte file whose name is 300 letters long. Linux
  // takes at most 255 bytes for one name, so the archive can be read but its file can't be
  // created.
  ASSERT_EQ(kbtest::runCommand("python3 -c 'import io, sys, tarfile\n"
                               "t = tarfile.open(sys.argv[1], \"w\")\n"
                               "i = tarfile.TarInfo(\"n\" * 300); i.size = 1\n"
                               "t.addfile(i, io.BytesIO(b\"n\")); t.close()' " +
                               kbtest::shellQuote(refused.string())),
            0);
  const auto snapshot = runBlocking<hostservice::SnapshotInfo>([&] {
    return images->unpackWithLayers(image, platform, {{diffId, refused}});
  });
  EXPECT_TRUE(fs::is_regular_file(snapshot.source));
}

}  // namespace
