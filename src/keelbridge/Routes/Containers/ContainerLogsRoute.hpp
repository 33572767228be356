#pragma once
// GET /containers/{id}/logs: the container's output log as a 200 streamed body, in Docker
// stdout frames unless the container has a terminal. `tail` sends only the last lines,
// `timestamps` puts the time of sending before each line, `follow` keeps sending new output
// while the container runs. 400 without stdout and stderr, 404 for an unknown container.
// Reads go to a small blocking pool; each frame is written before the next read, and the
// follow polling ends when the client leaves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Clients/ClientContainerProtocol.hpp"
#include "Http/Application.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace hostservice {
class ClientFactory;
}

namespace keelbridge {

struct ContainerLogsRoute {
  static constexpr std::size_t readSize = 65536;
  static constexpr std::chrono::milliseconds followPoll{150};

  // Reads up to n bytes; none or empty at the end of the file.
  using Read = std::function<std::optional<std::string>(std::size_t)>;
  using Output = std::function<void(std::string)>;

  static RouteHandler handler(std::shared_ptr<ClientContainerProtocol> client,
                              std::shared_ptr<hostservice::ClientFactory> clients);

  // Absent, empty, "all" (any case), unreadable or negative: none (the whole log).
  static std::optional<std::int64_t> parseTail(const std::optional<std::string>& text);
  // The last `tail` lines of what `read` gives to its end, keeping about 2 x tail lines.
  static std::string tailBacklog(std::int64_t tail, const Read& read);
  // The last `count` lines (a final newline ends the last line, it does not start one).
  static std::string lastLines(std::string_view bytes, std::int64_t count);
  // "2025-01-02T03:04:05.678Z " for the time given.
  static std::string timestampPrefix(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Frames `pending` to `output` and gives what is left: without timestamps one frame of all of
  // it; with them one frame per complete line behind one prefix, the unfinished line left over.
  static std::string processDockerLogFrames(std::string_view pending, bool ttyMode, bool timestamps,
                                            const Output& output);
  // One stdout frame of the data (the data alone in terminal mode).
  static void emitFrame(std::string_view data, bool ttyMode, const Output& output);
};

}  // namespace keelbridge
