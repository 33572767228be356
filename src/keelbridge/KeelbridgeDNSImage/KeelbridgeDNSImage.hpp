#pragma once
// The DNS-forwarder image the server carries: a gzip-compressed OCI image layout archive,
// fixed at build time, holding the static program "/dns-forwarder".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" {
const unsigned char* keelbridge_dns_image_bytes();
std::uint32_t keelbridge_dns_image_len();
}

namespace keelbridge::KeelbridgeDNSImage {

inline constexpr std::string_view reference = "keelbridge-dns:embedded";
inline constexpr std::string_view archiveFileName = "keelbridge-dns-embedded.tar.gz";

std::string archiveData();

// Writes the archive as "keelbridge-dns-embedded.tar.gz" into a directory of this process
// (mode 0700, made once under the temporary directory), replacing an earlier copy atomically;
// returns its path. Throws std::filesystem::filesystem_error when it cannot be written.
std::filesystem::path archiveURL();
// The same into `directory` (which must exist).
std::filesystem::path writeArchive(const std::filesystem::path& directory);

}  // namespace keelbridge::KeelbridgeDNSImage
