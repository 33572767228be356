// The extents of a file on the host, as FIEMAP maps them.

#include <hostservice/ext4/Ext4.hpp>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace hostservice::ext4 {

// Fetches extents in batches of up to 32, each batch starting where the last one ended. True also
// when the callback stops the walk; false means the ioctl failed, perhaps after some extents were
// already handed over.
bool forEachExtent(int fd, std::uint64_t from, std::uint64_t length, const std::function<bool(const FileExtent&)>& each) {
  constexpr unsigned kExtents = 32;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  // Compared by subtraction, so that a length near the maximum cannot wrap past zero.
  const auto end = length > FIEMAP_MAX_OFFSET - from ? FIEMAP_MAX_OFFSET : from + length;
  while (from < end) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = from;
    map->fm_length = end - from;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
    // Nothing mapped from here on: the rest is a hole.
    if (map->fm_mapped_extents == 0) return true;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const auto& e = map->fm_extents[i];
      if (!each(FileExtent{e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags})) return true;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return true;
      from = std::max<std::uint64_t>(from, e.fe_logical + e.fe_length);
    }
  }
  return true;
}

std::optional<std::uint64_t> unmappedBytes(int fd, std::uint64_t from, std::uint64_t length) {
  const auto end = length > UINT64_MAX - from ? UINT64_MAX : from + length;
  std::uint64_t mapped = 0;
  // An extent may reach over either end of the range, so only the overlap counts: of an extent 0
  // to 8192, the range 4096 to 12288 takes 4096 bytes.
  if (!forEachExtent(fd, from, end - from, [&](const FileExtent& e) {
        const auto start = std::max(from, e.logical);
        const auto stop = std::min(end, e.logical + e.length);
        if (stop > start) mapped += stop - start;
        return true;
      }))
    return std::nullopt;
  return end - from - std::min(mapped, end - from);
}

}  // namespace hostservice::ext4
