/*
 * Turns payload bytes into length-prefixed frames. makeDockerFrame sizes a new string and passes
 * it to writeDockerFrame, which appends to the caller's buffer and has writeDockerFrameHeader fill
 * each header.
 */
#include "Utilities/Server/DockerStreamFraming.hpp"

namespace keelbridge {

std::optional<DockerStreamFrame::StreamType> DockerStreamFrame::streamTypeFromRaw(std::uint8_t raw) {
  // Checked before the cast, so a raw 3 gives nullopt instead of a value without an enumerator.
  if (raw > 2) return std::nullopt;
  return static_cast<StreamType>(raw);
}

void writeDockerFrameHeader(char* at, DockerStreamFrame::StreamType streamType, std::uint32_t length) {
  at[0] = static_cast<char>(streamType);
  at[1] = at[2] = at[3] = 0;
  // Shifting puts the high byte first whatever the host's byte order: length 300 is written as 0,
  // 0, 1, 44.
  at[4] = static_cast<char>((length >> 24) & 0xFF);
  at[5] = static_cast<char>((length >> 16) & 0xFF);
  at[6] = static_cast<char>((length >> 8) & 0xFF);
  at[7] = static_cast<char>(length & 0xFF);
}

void writeDockerFrame(std::string& buffer, DockerStreamFrame::StreamType streamType, std::string_view data,
                      bool ttyMode) {
  if (ttyMode) {
    buffer.append(data);
    return;
  }
  // A payload beyond the 32-bit length goes out as several frames.
  constexpr std::size_t maxPayload = 0xFFFFFFFFu;
  // The test comes last so that an empty payload still produces one header, with length 0.
  do {
    std::string_view part = data.substr(0, maxPayload);
    data.remove_prefix(part.size());
    char header[dockerFrameHeaderSize];
    writeDockerFrameHeader(header, streamType, static_cast<std::uint32_t>(part.size()));
    buffer.append(header, sizeof header);
    buffer.append(part);
  } while (!data.empty());
}

std::string makeDockerFrame(DockerStreamFrame::StreamType streamType, std::string_view data, bool ttyMode) {
  std::string frame;
  frame.reserve(data.size() + 8);
  writeDockerFrame(frame, streamType, data, ttyMode);
  return frame;
}

}  // namespace keelbridge
