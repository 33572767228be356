#pragma once
// One HTTP answer: status, headers and one body kind (bytes, streamed chunks, a file, an upgrade
// to a raw byte stream, or a WebSocket session).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Http/Headers.hpp"
#include "Http/Request.hpp"

namespace keelbridge::Http {

class UpgradedConnection;
class WebSocketSession;

// The writer of a streamed (chunked) body. The head is on its way before the stream function
// runs. Each write sends one chunk; once the client has gone every write throws
// boost::system::system_error, and the stream function is cancelled.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual awaitable<void> write(std::string_view bytes) = 0;
  // Sends the next `length` bytes waiting in the pipe `pipe` (a non-blocking read end holding
  // at least that many) as one chunk. By default they are read and written.
  virtual awaitable<void> writeFromPipe(int pipe, std::size_t length);
  virtual bool isOpen() const = 0;
  // Completes when the client has closed the connection or it failed.
  virtual awaitable<void> waitUntilClosed() = 0;
};

// Thrown by a stream function whose body cannot be completed: the answer ends without its last
// chunk and the connection closes, so the client sees it cut short.
class IncompleteBody : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Response {
 public:
  enum class BodyKind { bytes, stream, file, upgrade, webSocket };

  using StreamBody = std::function<awaitable<void>(BodyWriter&)>;
  // Runs once the 101 head is written; owns the connection from then on.
  using UpgradeHandler = std::function<awaitable<void>(std::shared_ptr<UpgradedConnection>)>;
  // Runs once the WebSocket handshake is done.
  using WebSocketHandler = std::function<awaitable<void>(std::shared_ptr<WebSocketSession>)>;

  explicit Response(unsigned status = 200, Headers headers = {}, std::string body = {});

  // Bytes with a Content-Type.
  static Response text(unsigned status, std::string body,
                       std::string_view contentType = "text/plain; charset=utf-8");
  static Response json(unsigned status, const nlohmann::json& value);
  static Response json(unsigned status, const nlohmann::ordered_json& value);
  // An already written JSON text.
  static Response jsonText(unsigned status, std::string body);
  // A chunked body produced by `body`.
  static Response stream(unsigned status, StreamBody body, std::string_view contentType);
  // The file's bytes from `offset`, `length` bytes (all to the end when none), sent in chunks.
  // Opens the file now: HttpError 404 when it does not exist, 500 when it cannot be read.
  static Response file(unsigned status, const std::string& path, std::string_view contentType,
                       std::uint64_t offset = 0, std::optional<std::uint64_t> length = std::nullopt);
  // Takes ownership of an open descriptor.
  static Response fileDescriptor(unsigned status, int fd, std::string_view contentType,
                                 std::uint64_t offset = 0, std::optional<std::uint64_t> length = std::nullopt);
  // 101 Switching Protocols with exactly `headers`, then the raw connection goes to `handler`.
  static Response upgrade(UpgradeHandler handler, Headers headers);
  // WebSocket handshake on the request, then the session goes to `handler`.
  static Response webSocket(WebSocketHandler handler);

  unsigned status;
  Headers headers;

  BodyKind bodyKind() const { return kind_; }
  // Bytes body (empty for other kinds).
  const std::string& body() const { return body_; }
  void setBody(std::string body);  // makes it a bytes body

  // Internals the server reads.
  // Runs once after a file body: true when every byte was sent.
  using FileCompletion = std::function<awaitable<void>(bool sent)>;
  void onFileSent(FileCompletion completion);

  struct FileBody {
    std::shared_ptr<int> fd;  // closed when the last holder goes
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    FileCompletion completion;
  };
  const StreamBody& streamBody() const { return stream_; }
  const FileBody& fileBody() const { return file_; }
  const UpgradeHandler& upgradeHandler() const { return upgrade_; }
  const WebSocketHandler& webSocketHandler() const { return webSocket_; }

 private:
  BodyKind kind_ = BodyKind::bytes;
  std::string body_;
  StreamBody stream_;
  FileBody file_;
  UpgradeHandler upgrade_;
  WebSocketHandler webSocket_;
};

}  // namespace keelbridge::Http
