// Each input is one or more image layers (tar, plain, gzip or zstd compressed, or anything
// else), separated by "\n--next-layer--\n", written in order straight into a fresh ext4 image
// as a snapshot is made. A layer may be refused (the writer throws); once every layer went in,
// the image must close and read back whole through the image reader.

#include <hostservice/Error.hpp>
#include <hostservice/ext4/Ext4.hpp>

#include "Scratch.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeparator = "\n--next-layer--\n";

const fs::path& scratch() { return kbfuzz::scratch("kblayerwriter"); }

class Bytes final : public hostservice::ext4::ContentSource {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  ssize_t read(void* buffer, std::size_t length) override {
    const auto n = std::min(length, bytes_.size());
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto image = scratch() / "image";
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> layers;
  for (int i = 0; i < 4 && (i == 0 || !input.empty()); ++i) {
    auto end = input.find(kSeparator);
    layers.push_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + kSeparator.size());
  }
  hostservice::ext4::FormatterOptions options;
  options.minimumSize = 16 << 20;
  options.inodes = 4096;
  bool whole = true;
  {
    hostservice::ext4::Formatter formatter(image, options);
    for (auto layer : layers) {
      Bytes bytes(layer);
      try {
        formatter.applyLayer(bytes);
      } catch (const hostservice::HostError&) {
        whole = false;
        break;
      }
    }
    if (whole) formatter.close();
  }
  if (whole) {
    try {
      hostservice::ext4::Reader(image).exportTar(scratch() / "export.tar");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "an image the layers went into does not read back: %s\n", e.what());
      std::abort();
    }
  }
  std::error_code ignored;
  fs::remove(image, ignored);
  fs::remove(scratch() / "export.tar", ignored);
  return 0;
}
