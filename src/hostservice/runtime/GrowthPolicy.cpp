/*
 * Turns figures the caller has read into growth steps, give-backs and waiting times, without I/O
 * or stored state: the last rate and the last back-off come in as arguments. Growth fills an image
 * to about twice its low water, and give-back leaves about that much, so the two do not undo each
 * other.
 */
#include "GrowthPolicy.hpp"

#include <algorithm>

namespace hostservice::runtime::detail {

std::uint64_t startRoomFor(std::uint64_t hostAvailable, std::uint64_t hostSize, bool online) {
  if (online) return ext4::kImageRoomBytes;
  const auto spare = hostAvailable > kHostFloorBytes ? hostAvailable - kHostFloorBytes : 0;
  auto room = spare / kStartRoomShare;
  if (hostSize < kSmallHostBytes) room = std::max(room, std::min(kSmallStartRoomBytes, spare / 3 * 2));
  // The lower bound holds even with nothing to spare: a host at its floor still gets
  // ext4::kImageRoomBytes as the answer.
  return std::clamp(room / kMiB * kMiB, ext4::kImageRoomBytes, kLargestStartRoomBytes);
}

std::uint64_t lowWaterFor(std::uint64_t sizeBytes, std::uint64_t bytesPerSecond) {
  const auto ahead = bytesPerSecond * static_cast<std::uint64_t>(kGrowthHorizon.count()) / 1000;
  // The sixteenth of the size takes over from kLowWaterBytes above 1 GiB.
  return std::min(std::max({kLowWaterBytes, sizeBytes / 16, ahead}), std::uint64_t{4} << 30);
}

std::uint64_t writeRateFor(std::uint64_t taken, std::uint64_t preallocated, std::chrono::microseconds elapsed,
                           std::uint64_t lastRate) {
  const auto written = taken > preallocated ? taken - preallocated : 0;
  const auto rate = elapsed.count() > 0 ? written * 1'000'000 / static_cast<std::uint64_t>(elapsed.count()) : 0;
  return std::max(rate, lastRate / 2);
}

std::uint64_t growthFor(const ImageState& image, std::uint64_t hostAvailable, std::uint64_t floor) {
  const auto lowWater = lowWaterFor(image.sizeBytes, image.bytesPerSecond);
  if (image.freeBytes >= lowWater || image.sizeBytes >= image.limitBytes) return 0;
  // Cannot wrap, as free is below the low water here: with 64 MiB low water and 40 MiB free, 88
  // MiB are wanted, leaving 128.
  auto want = std::max(2 * lowWater - image.freeBytes, lowWater);
  want = std::min(want, image.limitBytes - image.sizeBytes);
  const auto spare = hostAvailable > floor ? hostAvailable - floor : 0;
  return std::min(want, spare) / kMiB * kMiB;
}

std::uint64_t keptRoomFor(std::uint64_t usedBytes, std::uint64_t bytesPerSecond) {
  const auto ahead = bytesPerSecond * static_cast<std::uint64_t>(kGrowthHorizon.count()) / 1000;
  // Twice the low water of what it then holds (lowWaterFor): used/16 of used + kept, twice,
  // is no more than a seventh of what is used.
  const auto kept = std::min(std::max({2 * kLowWaterBytes, 2 * ahead, (usedBytes + 6) / 7}), std::uint64_t{8} << 30);
  return (kept + kMiB - 1) / kMiB * kMiB;
}

std::uint64_t giveBackFor(const ImageState& image) {
  const auto used = image.sizeBytes > image.freeBytes ? image.sizeBytes - image.freeBytes : 0;
  const auto kept = keptRoomFor(used, image.bytesPerSecond);
  // With 700 MiB used and no writes, 128 MiB are kept: nothing goes back up to 384 MiB free, while
  // 400 MiB free gives back 272.
  if (image.freeBytes <= kept + std::max(kept, kGiveBackSlackBytes)) return 0;
  return (image.freeBytes - kept) / kMiB * kMiB;
}

std::chrono::milliseconds backOffAfter(std::chrono::milliseconds previous, std::chrono::milliseconds longest) {
  const auto next = previous.count() > 0 ? 2 * previous : kFirstBackOff;
  // The inner max keeps the upper bound from falling below the lower, which std::clamp does not
  // allow.
  return std::clamp(next, std::chrono::milliseconds(1), std::max(longest, std::chrono::milliseconds(1)));
}

std::chrono::milliseconds pollDelayFor(std::uint64_t freeBytes, std::uint64_t lowWater, std::chrono::milliseconds longest) {
  const auto margin = freeBytes > lowWater / 2 ? freeBytes - lowWater / 2 : 0;
  // 1 GiB free over a 64 MiB low water leaves a margin of 992 MiB, so 242 ms.
  const auto delay = std::chrono::milliseconds(margin / (kFastestWriteBytesPerSecond / 1000));
  return std::clamp(delay, std::chrono::milliseconds(1), std::max(longest, std::chrono::milliseconds(1)));
}
}  // namespace hostservice::runtime::detail
