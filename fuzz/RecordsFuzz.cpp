// Each input is a request body: the first byte picks the record, the rest is its JSON text.
// Decoding may only refuse with DecodingError; what decodes must encode, and the encoded text
// must decode again to the same encoding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Models/Models.hpp"


namespace {

template <class T>
void roundTrip(std::string_view text) {
  T value;
  try {
    value = Models::decode<T>(text);
  } catch (const Models::DecodingError&) {
    return;
  }
  std::string once = Models::encode(value);
  std::string twice;
  try {
    twice = Models::encode(Models::decode<T>(once));
  } catch (const Models::DecodingError& e) {
    std::fprintf(stderr, "own encoding does not decode: %s\n%s\n", e.what(), once.c_str());
    std::abort();
  }
  if (once != twice) {
    std::fprintf(stderr, "encoding changed on a round trip:\n%s\n%s\n", once.c_str(), twice.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: roundTrip<Models::ContainerConfig>(text); break;
    case 1: roundTrip<Models::HostConfig>(text); break;
    case 2: roundTrip<Models::RESTNetworkCreate>(text); break;
    case 3: roundTrip<Models::VolumeRequest>(text); break;
    case 4: roundTrip<Models::AuthConfig>(text); break;
    case 5: roundTrip<Models::HealthcheckConfig>(text); break;
    case 6: roundTrip<Models::Mount>(text); break;
    case 7: roundTrip<Models::ImageConfig>(text); break;
    case 8: roundTrip<Models::RESTContainerInspect>(text); break;
    case 9: roundTrip<Models::SystemInfo>(text); break;
  }
  return 0;
}
