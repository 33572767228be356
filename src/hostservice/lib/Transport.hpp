#pragma once
// Framed JSON over a Unix stream socket, with descriptors passed beside each frame.
// Frame: 4-byte big-endian payload length, 4-byte big-endian descriptor count, JSON payload.
// The descriptors ride (SCM_RIGHTS) on the bytes of the frame's header.

#include <hostservice/UniqueFd.hpp>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostservice::wire {

constexpr std::size_t maxPayload = 64u << 20;
constexpr std::size_t maxDescriptors = 16;

// A JSON object from key, value pairs (braced json initialisers inside coroutines trip GCC 12).
inline void addFields(nlohmann::json&) {}
template <class V, class... Rest>
void addFields(nlohmann::json& j, std::string_view key, V&& value, Rest&&... rest) {
  j[std::string(key)] = std::forward<V>(value);
  addFields(j, std::forward<Rest>(rest)...);
}
template <class... A>
nlohmann::json obj(A&&... fields) {
  nlohmann::json j = nlohmann::json::object();
  addFields(j, std::forward<A>(fields)...);
  return j;
}

struct Frame {
  nlohmann::json body;
  std::vector<UniqueFd> fds;
};

// The bytes of one frame: header and payload.
std::string encodeFrame(const nlohmann::json& body, std::size_t descriptors);

// A frame's payload as JSON; a discarded value when it is not valid JSON. Gives what
// nlohmann::json::parse gives, quickly for the usual small messages.
nlohmann::json decodePayload(std::string_view text);

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  explicit Channel(Socket socket);

  // Sends one frame. The descriptors are closed here once the frame has gone out (the peer
  // holds its own copies), or on failure.
  boost::asio::awaitable<void> send(const nlohmann::json& body, std::vector<UniqueFd> fds = {});

  // Queues a frame behind those queued before; one writer sends the queue, several frames to
  // a system call. Call on the socket's executor, with the channel held by a shared_ptr;
  // do not mix with send() on one channel. A write failure closes the socket (the reader
  // then sees the connection end). `closeAfter` closes it once this frame has gone out.
  // False when the socket failed before any of the frame went out: the socket is closed
  // and `fds` are left with the caller.
  bool post(const nlohmann::json& body, std::vector<UniqueFd>&& fds = {}, bool closeAfter = false);
  // The next frame, or none at a clean end of stream. A malformed frame throws
  // HostError(invalidArgument); a broken connection throws HostError(interrupted).
  // `waitFirst` (a request just went out, so its reply cannot be there yet) waits for the
  // socket before the first read instead of trying it.
  boost::asio::awaitable<std::optional<Frame>> receive(bool waitFirst = false);

  Socket& socket() { return socket_; }
  void close();

 private:
  struct Outgoing {
    std::string bytes;
    std::vector<UniqueFd> fds;
    bool closeAfter = false;
  };

  ssize_t sendSome(std::string_view bytes, const std::vector<UniqueFd>& fds);
  boost::asio::awaitable<bool> fill(bool waitFirst = false);  // reads more bytes; false at end of stream
  boost::asio::awaitable<void> write(std::string_view bytes, const std::vector<UniqueFd>& fds);
  boost::asio::awaitable<void> drain();

  Socket socket_;
  std::deque<Outgoing> outbox_;
  bool draining_ = false;
  std::string buffer_;
  bool drained_ = false;  // the last read took less than it asked for
  std::deque<UniqueFd> pending_;
};

}  // namespace hostservice::wire

namespace hostservice {
class HostError;
}

namespace hostservice::wire {

// Error replies: {"error": {"code": "...", "message": "...", "cause": {...}}}.
nlohmann::json encodeError(const HostError& error);
HostError decodeError(const nlohmann::json& error);
// The decoded error, as a VolumeError when it carries a volume error kind.
std::exception_ptr decodeErrorPointer(const nlohmann::json& error);

}  // namespace hostservice::wire
