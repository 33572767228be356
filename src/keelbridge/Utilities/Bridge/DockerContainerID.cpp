/*
 * Derives a container's 64-digit Docker ID by hashing a seed and a creation time, and turns a
 * client's reference back into a native ID. The snapshot overload of hexId() takes the time from
 * the label or, failing that, from the resolver; the time_point overload converts its argument;
 * both end in the double overload, which builds the hashed text. The digest covers that text byte
 * for byte, so a change in how seconds are converted or printed would give existing containers new
 * IDs.
 */
#include "Utilities/Bridge/DockerContainerID.hpp"

#include "Utilities/Server/AppleContainerTimestampResolver.hpp"

#include <hostservice/Container.hpp>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace keelbridge {

std::string DockerContainerID::sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  // EVP_Digest sets this to the digest's real size, 32 for SHA-256; the array is sized for the
  // largest digest, so its tail must not be printed.
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0x3f gives '3' (0x3f >> 4 is 3), then 'f' (0x3f & 0xf is 15).
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xf];
  }
  return out;
}

std::string DockerContainerID::secondsText(double seconds) {
  std::array<char, 512> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  // to_chars drops a zero fraction: 1734000000.0 comes out as "1734000000" and gets ".0" here,
  // while "2.5" stays. The digit test leaves "inf", "nan" and an empty text alone.
  if (text.find('.') == std::string::npos && text.find_first_of("0123456789") != std::string::npos) text += ".0";
  return text;
}

std::string DockerContainerID::hexId(std::string_view seed, std::optional<double> createdAt) {
  std::string input(seed);
  if (createdAt) {
    input += '\n';
    input += secondsText(*createdAt);
  }
  return sha256Hex(input);
}

// Whole seconds and the fraction apart, so that no precision is lost on the way to a double.
double DockerContainerID::secondsSince1970(std::chrono::system_clock::time_point date) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch());
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  // 2.5 s splits into 2 and 500000000 ns, giving 2 + 0.5. The cast truncates toward zero, so -1.5
  // s gives -1 and -0.5, and the sum still holds.
  auto fraction = since - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(fraction.count()) / 1e9;
}

namespace {

// The creation-timestamp label as the double its text denotes.
std::optional<double> labelSeconds(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(AppleContainerTimestampResolver::creationTimestampLabel);
  if (it == labels.end() || it->second.empty()) return std::nullopt;
  const char* begin = it->second.c_str();
  char* end = nullptr;
  double seconds = std::strtod(begin, &end);
  // The number must fill the whole value: "12.5x" stops strtod early and counts as no label, as do
  // infinity and NaN.
  if (end != begin + it->second.size() || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

}  // namespace

std::string DockerContainerID::hexId(std::string_view seed,
                                     std::optional<std::chrono::system_clock::time_point> createdAt) {
  std::optional<double> seconds;
  if (createdAt) seconds = secondsSince1970(*createdAt);
  return hexId(seed, seconds);
}

std::string DockerContainerID::hexId(const hostservice::ContainerSnapshot& container) {
  const auto& labels = container.configuration.labels;
  auto seconds = labelSeconds(labels);
  // A usable label skips the time_point conversion, whose clock ticks could change the last digits
  // of the double and with them the ID.
  if (!seconds) {
    if (auto date = AppleContainerTimestampResolver::containerCreationDate(container))
      seconds = secondsSince1970(*date);
  }
  return hexId(seed(container.configuration.id, labels), seconds);
}

std::string DockerContainerID::seed(const std::string& nativeId, const std::map<std::string, std::string>& labels) {
  if (auto it = labels.find(seedLabel); it != labels.end()) return it->second;
  return nativeId;
}

DockerContainerID::Resolution DockerContainerID::resolve(std::string_view reference, const std::vector<Entry>& entries) {
  // A full pass for exact native IDs comes first, so a container named "abc" wins over Docker IDs
  // that begin with abc.
  for (const auto& entry : entries)
    if (entry.nativeId == reference) return Found{entry.nativeId};
  // An empty prefix would match all entries.
  if (reference.empty()) return NotFound{};
  std::string prefix;
  prefix.reserve(reference.size());
  for (char c : reference) {
    if (c >= '0' && c <= '9') prefix += c;
    else if (c >= 'a' && c <= 'f') prefix += c;
    else if (c >= 'A' && c <= 'F') prefix += static_cast<char>(c - 'A' + 'a');
    else return NotFound{};
  }
  // With Docker IDs starting ab12 and abff, "AB" becomes "ab" and is ambiguous, while "ab1" finds
  // the first.
  std::vector<std::string> matches;
  for (const auto& entry : entries)
    if (entry.hexId.compare(0, prefix.size(), prefix) == 0 && entry.hexId.size() >= prefix.size())
      matches.push_back(entry.nativeId);
  if (matches.empty()) return NotFound{};
  if (matches.size() == 1) return Found{std::move(matches.front())};
  return Ambiguous{std::move(matches)};
}

}  // namespace keelbridge
