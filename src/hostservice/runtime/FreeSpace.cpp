#include "FreeSpace.hpp"

#include <algorithm>

namespace hostservice::runtime::detail {

namespace {
std::uint64_t balloonBytes(const ImageSpace& image) {
  return image.spanBytes > image.heldBytes ? image.spanBytes - image.heldBytes : 0;
}
std::uint64_t pastSpanBytes(const ImageSpace& image) {
  return image.limitBytes > image.spanBytes ? image.limitBytes - image.spanBytes : 0;
}
std::uint64_t spareOf(const ImageSpace& image) {
  return image.hostAvailable > image.floor ? image.hostAvailable - image.floor : 0;
}
}  // namespace

std::uint64_t growableBytes(const ImageSpace& image) {
  return std::min(balloonBytes(image) + pastSpanBytes(image), spareOf(image));
}

BlockCounts containerCounts(const ImageSpace& image) {
  if (image.blockSize == 0) return image.kernel;
  const auto& k = image.kernel;
  const auto free = std::min(k.free, k.blocks);
  const auto available = std::min(k.available, free);
  const auto balloonBlocks = balloonBytes(image) / image.blockSize;
  // The balloon's blocks are allocated to it, so the kernel counts them as used.
  const auto used = k.blocks - free;
  const auto filesUse = used > balloonBlocks ? used - balloonBlocks : 0;
  // What can come from the balloon, never more than it holds of the blocks counted as used;
  // then what the host can give it past its span.
  const auto spare = spareOf(image);
  const auto fromBalloon = std::min(std::min(balloonBytes(image), spare) / image.blockSize, used - filesUse);
  const auto pastSpan = std::min(pastSpanBytes(image), spare - fromBalloon * image.blockSize) / image.blockSize;
  const auto growable = fromBalloon + pastSpan;
  return {filesUse + free + growable, free + growable, available + growable};
}

std::optional<std::uint64_t> growthForAllocation(std::uint64_t length, const ImageSpace& space) {
  const auto free = space.kernel.available * space.blockSize;
  // Beyond the call itself: its extents' blocks and the margin.
  const auto want = length + length / 1024 + kAllocationMarginBytes;
  if (free >= want) return 0;
  const auto growable = growableBytes(space);
  if (free + growable < length + length / 1024) return std::nullopt;
  return std::min(want - free, growable);
}

}  // namespace hostservice::runtime::detail
