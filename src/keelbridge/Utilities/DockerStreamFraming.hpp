#pragma once
// Docker's multiplexed stream frame: type byte (0 stdin, 1 stdout, 2 stderr), three zero bytes,
// 32-bit big-endian payload length, payload. In terminal mode only the payload is written.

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

// Appends one frame to `buffer`.
void writeDockerFrame(std::string& buffer, DockerStreamFrame::StreamType streamType, std::string_view data,
                      bool ttyMode);
// One frame as a new text.
std::string makeDockerFrame(DockerStreamFrame::StreamType streamType, std::string_view data, bool ttyMode);

}  // namespace keelbridge
