#include "Transport.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/Volume.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

namespace hostservice::wire {
namespace asio = boost::asio;

namespace {

void putU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
std::uint32_t getU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

[[noreturn]] void interrupted(const char* what, int err) {
  throw HostError(ErrorCode::interrupted, std::string("connection to the host service interrupted: ") + what + ": " + std::strerror(err));
}

// After a non-blocking send or receive failed with `err`, before the caller tries again: waits
// for the socket when the call would have blocked; returns at once after EINTR; any other error
// interrupts the connection.
asio::awaitable<void> readyToRetry(Channel::Socket& socket, Channel::Socket::wait_type wait, int err,
                                   const char* what) {
  if (err == EINTR) co_return;
  if (err != EAGAIN && err != EWOULDBLOCK) interrupted(what, err);
  boost::system::error_code ec;
  co_await socket.async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) interrupted(what, ec.value());
}

}  // namespace

// Reads the JSON most frames hold (objects, arrays, plain strings, whole numbers, literals) in
// one pass; anything else (fractions, exponents, unicode escapes, bytes above 0x7f, deep nesting,
// malformed text) makes it give up, and the full parser takes the whole text instead.
class QuickJson {
 public:
  explicit QuickJson(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool parse(nlohmann::json& out) {
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  static constexpr int maxDepth = 64;

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(nlohmann::json& out, int depth) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  // Skips space, then `close` if it is next: true when it was.
  bool closes(char close) {
    skipSpace();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }
  // After a member or element: a comma (more follow) or `close` (`ended` set); false otherwise.
  bool separator(char close, bool& ended) {
    ended = closes(close);
    if (ended) return true;
    if (p_ == end_ || *p_ != ',') return false;
    ++p_;
    return true;
  }

  bool object(nlohmann::json& out, int depth) {
    if (depth > maxDepth) return false;
    ++p_;
    out = nlohmann::json::object();
    for (bool ended = closes('}'); !ended;) {
      skipSpace();
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(out[std::move(key)], depth)) return false;  // a repeated key: the last one holds
      if (!separator('}', ended)) return false;
    }
    return true;
  }

  bool array(nlohmann::json& out, int depth) {
    if (depth > maxDepth) return false;
    ++p_;
    out = nlohmann::json::array();
    for (bool ended = closes(']'); !ended;) {
      out.push_back(nullptr);
      if (!value(out.back(), depth)) return false;
      if (!separator(']', ended)) return false;
    }
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    const char* run = p_;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;
      }
      run = ++p_;
    }
    return false;
  }

  bool number(nlohmann::json& out) {
    bool negative = p_ < end_ && *p_ == '-';
    const char* digits = negative ? p_ + 1 : p_;
    const char* q = digits;
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
    auto count = q - digits;
    // Leading zeros, "-0", more digits than always fit, or a fraction or exponent: not here.
    if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) return false;
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    std::uint64_t n = 0;
    for (const char* d = digits; d < q; ++d) n = n * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) out = -static_cast<std::int64_t>(n);
    else out = n;
    p_ = q;
    return true;
  }

  const char* p_;
  const char* end_;
};

nlohmann::json decodePayload(std::string_view text) {
  nlohmann::json out;
  if (QuickJson(text).parse(out)) return out;
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

Channel::Channel(Socket socket) : socket_(std::move(socket)) { socket_.non_blocking(true); }

void Channel::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string encodeFrame(const nlohmann::json& body, std::size_t descriptors) {
  if (descriptors > maxDescriptors) throw HostError(ErrorCode::invalidArgument, "too many descriptors in one message");
  std::string frame(8, '\0');
  // Serialised straight behind the header: no second copy of the payload.
  nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char>(frame), ' ',
                                                          nlohmann::json::error_handler_t::replace);
  serializer.dump(body, false, false, 0);
  if (frame.size() - 8 > maxPayload) throw HostError(ErrorCode::invalidArgument, "message too large");
  putU32(frame.data(), static_cast<std::uint32_t>(frame.size() - 8));
  putU32(frame.data() + 4, static_cast<std::uint32_t>(descriptors));
  return frame;
}

// One non-blocking sendmsg of `bytes`, with `fds` riding on it when not empty: the bytes
// sent, or -1 with errno set.
ssize_t Channel::sendSome(std::string_view bytes, const std::vector<UniqueFd>& fds) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxDescriptors)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    int* out = reinterpret_cast<int*>(CMSG_DATA(c));
    for (std::size_t i = 0; i < fds.size(); ++i) out[i] = fds[i].get();
  }
  return ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The descriptors ride on the first bytes written; the reader hands them out in order, so
// they may arrive ahead of the frame that announces them, never after it.
asio::awaitable<void> Channel::write(std::string_view bytes, const std::vector<UniqueFd>& fds) {
  static const std::vector<UniqueFd> none;
  std::size_t sent = 0;
  bool fdsSent = fds.empty();
  while (sent < bytes.size()) {
    ssize_t n = sendSome(bytes.substr(sent), fdsSent ? none : fds);
    if (n < 0) {
      co_await readyToRetry(socket_, Socket::wait_write, errno, "send");
      continue;
    }
    fdsSent = true;
    sent += static_cast<std::size_t>(n);
  }
}

asio::awaitable<void> Channel::send(const nlohmann::json& body, std::vector<UniqueFd> fds) {
  auto frame = encodeFrame(body, fds.size());
  co_await write(frame, fds);
  // The peer holds its own copies now; ours close with `fds`.
}

bool Channel::post(const nlohmann::json& body, std::vector<UniqueFd>&& fds, bool closeAfter) {
  auto bytes = encodeFrame(body, fds.size());
  if (!draining_) {
    // Nothing queued: try the socket at once, and queue only what it did not take.
    ssize_t n = sendSome(bytes, fds);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close();  // as a failed drain does: the reader sees the connection end
      return false;
    }
    if (n > 0) {
      fds.clear();  // the peer holds its own copies now
      bytes.erase(0, static_cast<std::size_t>(n));
    }
    if (bytes.empty()) {
      if (closeAfter) close();
      return true;
    }
  }
  outbox_.push_back(Outgoing{std::move(bytes), std::move(fds), closeAfter});
  if (draining_) return true;
  draining_ = true;
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->drain(); }, asio::detached);
  return true;
}

asio::awaitable<void> Channel::drain() {
  constexpr std::size_t batchBytes = 256 << 10;
  std::string batch;
  std::vector<UniqueFd> fds;
  try {
    while (!outbox_.empty()) {
      batch.clear();
      fds.clear();
      bool closeAfter = false;
      // Whole frames only, within the descriptor limit of one message.
      while (!outbox_.empty() && !closeAfter && (batch.empty() || batch.size() + outbox_.front().bytes.size() <= batchBytes) &&
             fds.size() + outbox_.front().fds.size() <= maxDescriptors) {
        auto& next = outbox_.front();
        if (batch.empty()) batch.swap(next.bytes);
        else batch += next.bytes;
        for (auto& fd : next.fds) fds.push_back(std::move(fd));
        closeAfter = next.closeAfter;
        outbox_.pop_front();
      }
      co_await write(batch, fds);
      if (closeAfter) {
        outbox_.clear();
        close();
      }
    }
  } catch (const std::exception&) {
    outbox_.clear();
    close();
  }
  draining_ = false;
}

asio::awaitable<bool> Channel::fill(bool waitFirst) {
  // After a read that took less than it could, the socket is most likely empty: wait for it
  // instead of trying it (the wait sees bytes that are already there).
  if (std::exchange(drained_, false) || waitFirst) co_await readyToRetry(socket_, Socket::wait_read, EAGAIN, "receive");
  char chunk[65536];
  while (true) {
    iovec iov{chunk, sizeof chunk};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxDescriptors * 2)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == ECONNRESET) co_return false;
      co_await readyToRetry(socket_, Socket::wait_read, errno, "receive");
      continue;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (std::size_t i = 0; i < count; ++i) pending_.emplace_back(in[i]);
    }
    if (msg.msg_flags & MSG_CTRUNC)
      throw HostError(ErrorCode::invalidArgument, "malformed message: too many descriptors");
    if (pending_.size() > maxDescriptors * 4)
      throw HostError(ErrorCode::invalidArgument, "malformed message: too many descriptors");
    if (n == 0) co_return false;
    drained_ = static_cast<std::size_t>(n) < sizeof chunk;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    co_return true;
  }
}

namespace {
constexpr std::size_t largeBuffer = 1 << 20;
}  // namespace

asio::awaitable<std::optional<Frame>> Channel::receive(bool waitFirst) {
  waitFirst = waitFirst && buffer_.empty();
  while (buffer_.size() < 8) {
    if (!co_await fill(std::exchange(waitFirst, false))) {
      if (buffer_.empty()) co_return std::nullopt;
      throw HostError(ErrorCode::interrupted, "connection to the host service interrupted: truncated message");
    }
  }
  std::uint32_t length = getU32(buffer_.data());
  std::uint32_t count = getU32(buffer_.data() + 4);
  if (length > maxPayload) throw HostError(ErrorCode::invalidArgument, "malformed message: payload too large");
  if (count > maxDescriptors) throw HostError(ErrorCode::invalidArgument, "malformed message: too many descriptors");
  while (buffer_.size() < 8 + length) {
    if (!co_await fill()) throw HostError(ErrorCode::interrupted, "connection to the host service interrupted: truncated message");
  }
  Frame frame;
  frame.body = decodePayload(std::string_view(buffer_.data() + 8, length));
  buffer_.erase(0, 8 + length);
  // A large message does not leave its room behind for the life of the connection.
  if (buffer_.empty() && buffer_.capacity() > largeBuffer) std::string().swap(buffer_);
  if (pending_.size() < count) throw HostError(ErrorCode::invalidArgument, "malformed message: descriptors missing");
  for (std::uint32_t i = 0; i < count; ++i) {
    frame.fds.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  if (frame.body.is_discarded() || !frame.body.is_object())
    throw HostError(ErrorCode::invalidArgument, "malformed message: payload is not a JSON object");
  co_return frame;
}

}  // namespace hostservice::wire

namespace hostservice::wire {

nlohmann::json encodeError(const HostError& error) {
  nlohmann::json j{{"code", codeName(error.code())}, {"message", error.message()}};
  if (auto* volume = dynamic_cast<const VolumeError*>(&error)) j["volumeError"] = volumeErrorKindName(volume->kind());
  if (error.cause()) j["cause"] = encodeError(*error.cause());
  return j;
}

std::exception_ptr decodeErrorPointer(const nlohmann::json& j) {
  auto error = decodeError(j);
  if (j.is_object() && j.contains("volumeError") && j["volumeError"].is_string())
    if (auto kind = volumeErrorKindFromName(j["volumeError"].get<std::string>()))
      return std::make_exception_ptr(VolumeError(*kind, error.message(), error.sharedCause()));
  return std::make_exception_ptr(std::move(error));
}

HostError decodeError(const nlohmann::json& j) {
  std::shared_ptr<const HostError> cause;
  if (j.is_object() && j.contains("cause") && j["cause"].is_object())
    cause = std::make_shared<const HostError>(decodeError(j["cause"]));
  ErrorCode code = ErrorCode::unknown;
  std::string message = "malformed error reply";
  if (j.is_object()) {
    if (auto c = codeFromName(j.value("code", ""))) code = *c;
    if (j.contains("message") && j["message"].is_string()) message = j["message"].get<std::string>();
  }
  return HostError(code, std::move(message), std::move(cause));
}

}  // namespace hostservice::wire
