#pragma once
// Docker's multiplexed stream frame: type byte (0 stdin, 1 stdout, 2 stderr), three zero bytes,
// 32-bit big-endian payload length, payload. In terminal mode only the payload is written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keelbridge {

struct DockerStreamFrame {
  enum class StreamType : std::uint8_t { stdIn = 0, stdOut = 1, stdErr = 2 };

  StreamType streamType;
  std::string data;

  static std::optional<StreamType> streamTypeFromRaw(std::uint8_t raw);
};

inline constexpr std::size_t dockerFrameHeaderSize = 8;

// Writes a frame header for `length` payload bytes at `at` (dockerFrameHeaderSize bytes).
void writeDockerFrameHeader(char* at, DockerStreamFrame::StreamType streamType, std::uint32_t length);
// Appends one frame to `buffer`.
void writeDockerFrame(std::string& buffer, DockerStreamFrame::StreamType streamType, std::string_view data,
                      bool ttyMode);
// One frame as a new text.
std::string makeDockerFrame(DockerStreamFrame::StreamType streamType, std::string_view data, bool ttyMode);

}  // namespace keelbridge
