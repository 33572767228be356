/*
 * Builds the answers that a session writes later. Each factory sets the status, the headers and a
 * body kind, and fills the member belonging to that kind; the session then switches on bodyKind()
 * and reads that member. No answer is sent from here, so a file that is missing or not regular
 * fails while the answer is being built. The default way of turning bytes from a pipe into one
 * chunk is here too.
 */
#include "Http/Response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <nlohmann/json.hpp>

#include "Http/HttpError.hpp"

namespace keelbridge::Http {

// Nothing here waits for data: on an empty non-blocking pipe read() fails with EAGAIN, which is
// thrown like any other error. That is why the bytes must be in the pipe before the call.
awaitable<void> BodyWriter::writeFromPipe(int pipe, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  // One read may return less than asked for: with length 10 and a first read of 4, the next asks
  // for 6 bytes at position 4.
  while (got < length) {
    auto n = ::read(pipe, bytes.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file gives n == 0 without setting errno, so EPIPE is reported in its place.
    if (n <= 0) throw std::system_error(n < 0 ? errno : EPIPE, std::generic_category(), "cannot read the pipe");
    got += static_cast<std::size_t>(n);
  }
  co_await write(bytes);
}

Response::Response(unsigned status_, Headers headers_, std::string body)
    : status(status_), headers(std::move(headers_)), body_(std::move(body)) {}

Response Response::text(unsigned status, std::string body, std::string_view contentType) {
  Response response(status, {}, std::move(body));
  response.headers.set("Content-Type", contentType);
  return response;
}

Response Response::json(unsigned status, const nlohmann::json& value) { return jsonText(status, value.dump()); }

Response Response::json(unsigned status, const nlohmann::ordered_json& value) { return jsonText(status, value.dump()); }

Response Response::jsonText(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::stream(unsigned status, StreamBody body, std::string_view contentType) {
  Response response(status);
  if (!contentType.empty()) response.headers.set("Content-Type", contentType);
  response.kind_ = BodyKind::stream;
  response.stream_ = std::move(body);
  return response;
}

Response Response::file(unsigned status, const std::string& path, std::string_view contentType, std::uint64_t offset,
                        std::optional<std::uint64_t> length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied first, because building the message strings may overwrite errno.
    int error = errno;
    // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it and
    // the answer is 404 as well.
    if (error == ENOENT || error == ENOTDIR) throw HttpError(404, "file not found: " + path);
    throw HttpError(500, "cannot open " + path + ": " + std::strerror(error));
  }
  return fileDescriptor(status, fd, contentType, offset, length);
}

Response Response::fileDescriptor(unsigned status, int fd, std::string_view contentType, std::uint64_t offset,
                                  std::optional<std::uint64_t> length) {
  // Ownership is taken before the checks, so the throw below closes the descriptor too. Copies of
  // the response share it.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  struct stat st {};
  // open() with O_RDONLY also succeeds on a directory, so the type is checked here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw HttpError(500, "not a regular file");
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the subtraction from wrapping below zero. With size 100, offset 150 becomes 100 and
  // leaves 0 bytes; offset 40 with length 500 gives 60 bytes.
  if (offset > size) offset = size;
  std::uint64_t available = size - offset;
  Response response(status);
  if (!contentType.empty()) response.headers.set("Content-Type", contentType);
  response.kind_ = BodyKind::file;
  response.file_ = FileBody{std::move(owned), offset, length ? std::min(*length, available) : available};
  return response;
}

Response Response::upgrade(UpgradeHandler handler, Headers headers) {
  Response response(101, std::move(headers));
  response.kind_ = BodyKind::upgrade;
  response.upgrade_ = std::move(handler);
  return response;
}

Response Response::webSocket(WebSocketHandler handler) {
  Response response(101);
  response.kind_ = BodyKind::webSocket;
  response.webSocket_ = std::move(handler);
  return response;
}

// Kept inside file_, so a later setBody() drops the completion together with the descriptor.
void Response::onFileSent(FileCompletion completion) { file_.completion = std::move(completion); }

// Clearing the other kinds releases whatever their handlers captured and this response's hold on
// the file. Status and headers stay, including a Content-Type set earlier.
void Response::setBody(std::string body) {
  kind_ = BodyKind::bytes;
  body_ = std::move(body);
  stream_ = nullptr;
  file_ = {};
  upgrade_ = nullptr;
  webSocket_ = nullptr;
}

}  // namespace keelbridge::Http
