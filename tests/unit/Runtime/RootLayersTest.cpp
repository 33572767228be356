// A container's root made from a stack of images where it cannot stand on them: a whole copy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../HostCommon/DeepImage.hpp"
#include "../HostCommon/OnSmallStack.hpp"
#include "../HostCommon/TempDir.hpp"
#include "RootLayers.hpp"
#include "hostservice/ext4/Ext4.hpp"

namespace fs = std::filesystem;
namespace ext4 = hostservice::ext4;

// However deep its tree, and with every name as the stack shows it: a file named like a layer's
// marker is a file.
TEST(RootLayers, AFlattenedStackHoldsItsDeepTreeAndEveryName) {
  constexpr int kDepth = 4000;
  hosttest::TempDir dir("kbroot");
  const auto lower = dir.path() / "lower.ext4";
  hosttest::makeDeepImage(lower, kDepth, "bottom");
  {
    // debugfs writes in the image in place: ".wh.foo" and ".wh..wh..opq" beside the tree.
    std::ofstream(dir.path() / "named") << "named";
    const auto command = "/usr/sbin/debugfs -w -R 'write " + (dir.path() / "named").string() + " .wh.foo' '" +
                         lower.string() + "' >/dev/null 2>&1 && /usr/sbin/debugfs -w -R 'write " +
                         (dir.path() / "named").string() + " .wh..wh..opq' '" + lower.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  const auto stack = dir.path() / "snapshot.ext4";
  ext4::makeUpperImage(stack, lower, dir.path() / "templates");
  const auto rootfs = dir.path() / "container" / "rootfs.ext4";
  fs::create_directories(rootfs.parent_path());
  hosttest::onSmallStack([&] { hostservice::runtime::detail::makeRoot(rootfs, stack, false); });
  EXPECT_FALSE(ext4::lowerOf(rootfs));
  ext4::Reader root(rootfs);
  EXPECT_EQ(root.readFile("/" + hosttest::chain(kDepth) + "/f"), "bottom");
  EXPECT_EQ(root.readFile("/.wh.foo"), "named");
  EXPECT_EQ(root.readFile("/.wh..wh..opq"), "named");
}
