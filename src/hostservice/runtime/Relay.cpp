#include "Relay.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace hostservice::runtime::detail {
namespace {

// Reads start small and grow while the source keeps them full, so an idle
// container costs little memory and a busy one moves large chunks.
constexpr std::size_t kFirstChunk = 64 << 10;
constexpr std::size_t kChunk = 1 << 20;
constexpr int kRoundsPerWakeup = 64;
// The log's writer holds the queue's lock while it copies into the file; short
// copies let the relay keep filling the queue meanwhile.
constexpr std::size_t kLogChunk = 128 << 10;

bool isPipe(int fd) {
  struct stat st{};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

constexpr int kLogQueueBytes = 32 << 20;

}  // namespace

LogSink::LogSink(Fd file) : file_(std::move(file)) {
  offset_ = ::lseek(file_.get(), 0, SEEK_END);
  if (offset_ < 0) offset_ = 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "log queue");
  queueRead_.reset(fds[0]);
  queueWrite_.reset(fds[1]);
  // Past the unprivileged limit when allowed; the default size otherwise.
  if (::fcntl(queueWrite_.get(), F_SETPIPE_SZ, kLogQueueBytes) < 0) ::fcntl(queueWrite_.get(), F_SETPIPE_SZ, 1 << 20);
  int size = ::fcntl(queueWrite_.get(), F_GETPIPE_SZ);
  capacity_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
  setNonBlocking(queueRead_.get());
  writer_ = std::thread([this] { run(); });
}

LogSink::~LogSink() {
  queueWrite_.reset();  // the writer empties the queue, sees its end and stops
  if (writer_.joinable()) writer_.join();
}

void LogSink::run() {
  while (true) {
    pollfd p{queueRead_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    std::lock_guard lock(mutex_);
    drainLocked();
    // The end: no writer left and nothing queued.
    int queued = 0;
    if ((p.revents & POLLHUP) && ::ioctl(queueRead_.get(), FIONREAD, &queued) == 0 && queued == 0) return;
  }
}

// Moves what is queued into the file; a file that fails drops the bytes so that the
// queue never stalls the relays.
void LogSink::drainLocked() {
  while (true) {
    ssize_t n = failed_ ? -1 : ::splice(queueRead_.get(), nullptr, file_.get(), &offset_, kLogChunk, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n > 0) {
      { std::lock_guard room(roomMutex_); }
      room_.notify_all();
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      int queued = 0;
      if (::ioctl(queueRead_.get(), FIONREAD, &queued) != 0 || queued == 0) return;
      // Bytes are queued but the splice will not take them (a page still in flight):
      // copy them, so that the queue always moves.
      char chunk[65536];
      ssize_t got = ::read(queueRead_.get(), chunk, std::min<std::size_t>(sizeof chunk, static_cast<std::size_t>(queued)));
      if (got > 0) {
        writeLocked(chunk, static_cast<std::size_t>(got));
        { std::lock_guard room(roomMutex_); }
        room_.notify_all();
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    failed_ = true;
    char sink[65536];
    while (::read(queueRead_.get(), sink, sizeof sink) > 0) {
    }
    { std::lock_guard room(roomMutex_); }
    room_.notify_all();
    return;
  }
}

ssize_t LogSink::spliceFrom(int source, std::size_t size, bool block) {
  if (!queueWrite_) {
    errno = EPIPE;
    return -1;
  }
  // Either end being non-blocking makes a pipe-to-pipe splice non-blocking: wait here.
  while (true) {
    ssize_t n = ::splice(source, nullptr, queueWrite_.get(), nullptr, size, SPLICE_F_NONBLOCK);
    if (n >= 0 || !block || (errno != EAGAIN && errno != EINTR)) return n;
    // Resume once a whole chunk fits (not page by page), so that the reader and the
    // log's writer keep working side by side.
    std::unique_lock lock(roomMutex_);
    room_.wait_for(lock, std::chrono::milliseconds(100), [&] { return queued() + kChunk <= capacity_; });
  }
}

std::size_t LogSink::queued() const {
  int bytes = 0;
  return ::ioctl(queueRead_.get(), FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

void LogSink::append(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  drainLocked();
  writeLocked(data, size);
}

void LogSink::writeLocked(const char* data, std::size_t size) {
  while (!failed_ && size > 0) {
    ssize_t n = ::pwrite(file_.get(), data, size, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return;
    }
    offset_ += n;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void LogSink::flush() {
  std::lock_guard lock(mutex_);
  drainLocked();
}

Relay::Relay(Supervisor& loop, Fd source, Fd target, std::shared_ptr<LogSink> log, std::function<void()> done)
    : loop_(loop), source_(std::move(source)), target_(std::move(target)), log_(std::move(log)), done_(std::move(done)) {
  sourcePipe_ = isPipe(source_.get());
  targetPipe_ = isPipe(target_.get());
  setNonBlocking(source_.get());
  if (target_) setNonBlocking(target_.get());
}

Relay::~Relay() = default;

void Relay::begin() {
  loop_.keep(shared_from_this());
  try {
    waitFor(Wait::source);
  } catch (const std::exception&) {
    // A source that cannot be polled (a regular file) is not relayed.
    return finish();
  }
  pump();
}

void Relay::onReady(std::uint32_t) {
  if (!finished_) pump();
}

void Relay::waitFor(Wait wait) {
  bool wantSource = wait == Wait::source, wantTarget = wait == Wait::target;
  if (wantSource != sourceWatched_) {
    if (wantSource) loop_.add(source_.get(), EPOLLIN, this);
    else loop_.remove(source_.get());
    sourceWatched_ = wantSource;
  }
  if (wantTarget != targetWatched_ && target_) {
    if (wantTarget) {
      try {
        loop_.add(target_.get(), EPOLLOUT, this);
      } catch (...) {
        // Not pollable (a regular file): it never blocks, so keep going.
        targetWatched_ = false;
        return;
      }
    } else {
      loop_.remove(target_.get());
    }
    targetWatched_ = wantTarget;
  }
}

void Relay::dropTarget() {
  if (targetWatched_) loop_.remove(target_.get());
  targetWatched_ = false;
  target_.reset();
  pendingBegin_ = pendingEnd_ = 0;
}

void Relay::dropLog() { log_.reset(); }

void Relay::appendLog(const char* data, std::size_t size) {
  if (log_) log_->append(data, size);
}

// Writes what is buffered for the target; false while the target is full.
bool Relay::flushPending() {
  while (pendingBegin_ < pendingEnd_ && target_) {
    ssize_t n = ::write(target_.get(), buffer_.data() + pendingBegin_, pendingEnd_ - pendingBegin_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      waitFor(Wait::target);
      return false;
    }
    if (n <= 0) {
      dropTarget();
      break;
    }
    pendingBegin_ += static_cast<std::size_t>(n);
  }
  pendingBegin_ = pendingEnd_ = 0;
  return true;
}

void Relay::pump() {
  for (int round = 0; round < kRoundsPerWakeup && !finished_; ++round) {
    if (pendingEnd_ > pendingBegin_ && !flushPending()) return;
    if (sourcePipe_ && (targetPipe_ || !target_) && (target_ || log_)) {
      // In-kernel path: tee duplicates page references into the target pipe,
      // splice then moves the same bytes into the log (one copy in all).
      ssize_t n;
      if (target_ && log_)
        n = ::tee(source_.get(), target_.get(), kChunk, SPLICE_F_NONBLOCK);
      else if (target_)
        n = ::splice(source_.get(), nullptr, target_.get(), nullptr, kChunk, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
      else
        n = log_->spliceFrom(source_.get(), kChunk, false);
      if (n == 0) return finish();
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // Either the source is empty or the target is full.
          int available = 0;
          bool pending = ::ioctl(source_.get(), FIONREAD, &available) == 0 && available > 0;
          if (pending && !target_) {
            // The log queue is full: wait for the log's writer to make room.
            n = log_->spliceFrom(source_.get(), std::min<std::size_t>(kChunk, static_cast<std::size_t>(available)), true);
            if (n > 0) continue;
            dropLog();
            continue;
          }
          waitFor(pending ? Wait::target : Wait::source);
          return;
        }
        if (target_) dropTarget();  // the reader has gone
        else dropLog();
        continue;
      }
      if (target_ && log_) moveToLog(static_cast<std::size_t>(n));
      continue;
    }
    // Copy path: terminals, and targets that are not pipes.
    if (buffer_.empty()) buffer_.resize(kFirstChunk);
    ssize_t n = ::read(source_.get(), buffer_.data(), buffer_.size());
    if (n == 0 || (n < 0 && errno == EIO)) return finish();  // EIO: terminal closed
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return waitFor(Wait::source);
      return finish();
    }
    appendLog(buffer_.data(), static_cast<std::size_t>(n));
    // Growing keeps the bytes read so far, which may still be pending.
    if (static_cast<std::size_t>(n) == buffer_.size() && buffer_.size() < kChunk) buffer_.resize(buffer_.size() * 2);
    if (target_) {
      pendingBegin_ = 0;
      pendingEnd_ = static_cast<std::size_t>(n);
      if (!flushPending()) return;
    }
  }
  if (!finished_) waitFor(Wait::source);
}

// Moves `size` bytes that were just teed from the source into the log queue
// (waiting for room there); if the log fails they are read and dropped so that
// the source stays in step.
void Relay::moveToLog(std::size_t size) {
  while (size > 0) {
    ssize_t moved = log_ ? log_->spliceFrom(source_.get(), size, true) : -1;
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) {
      dropLog();
      if (buffer_.empty()) buffer_.resize(kFirstChunk);
      moved = ::read(source_.get(), buffer_.data(), std::min(size, buffer_.size()));
      if (moved <= 0) return;
    }
    size -= static_cast<std::size_t>(moved);
  }
}

void Relay::finish() {
  if (finished_) return;
  finished_ = true;
  waitFor(Wait::none);
  if (targetWatched_) loop_.remove(target_.get());
  source_.reset();
  target_.reset();
  // Waiters of the exit status read the log: it holds this relay's bytes first.
  if (log_) log_->flush();
  log_.reset();
  auto done = std::move(done_);
  loop_.drop(this);
  if (done) done();
}

}  // namespace hostservice::runtime::detail
