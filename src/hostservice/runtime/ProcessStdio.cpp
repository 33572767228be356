// The standard streams of a process: its terminal or pipes, the relays that copy its output to
// the log and the handed descriptors, and the input attached to it.

#include "RuntimeImpl.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "Launch.hpp"

namespace hostservice::runtime {

using detail::fail;
using detail::failErrno;

namespace {

void setCloseOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

// --- Process::Impl ----------------------------------------------------------

void Process::Impl::prepareStdio(
    detail::Launch& launch, const std::shared_ptr<detail::LogSink>& log,
    std::vector<std::function<std::shared_ptr<detail::Relay>(detail::Supervisor&)>>& relays) {
  Stdio handed = std::move(stdio);
  for (Fd* fd : {&handed.in, &handed.out, &handed.err}) setCloseOnExec(fd->get());
  auto self = shared_from_this();
  // Output relays hold back the exit status until they drain; the input relay
  // of a terminal is cut when the process has gone.
  auto relay = [&](Fd source, Fd target, std::shared_ptr<detail::LogSink> sink, bool output = true) {
    if (output) ++openRelays;
    auto s = std::make_shared<Fd>(std::move(source));
    auto t = std::make_shared<Fd>(std::move(target));
    relays.push_back([s, t, sink, self, output](detail::Supervisor& loop) {
      if (!output) return self->makeInputRelay(loop, std::move(*s), std::move(*t));
      return std::make_shared<detail::Relay>(loop, std::move(*s), std::move(*t), sink, [self] { self->relayDone(); });
    });
  };

  if (spec.terminal) {
    // In the container's own devpts instance, so that the container can name its terminal:
    // the instance about to be mounted for an init process, the mounted one for the others.
    detail::Terminal terminal;
    try {
      terminal = launch.devpts ? detail::openTerminal(launch.devpts.get(), "ptmx")
                               : detail::openTerminal(launch.rootFd.get(), "/dev/pts/ptmx");
    } catch (const HostError& error) {
      auto owner = container.lock();
      spdlog::warn("container {}: process {}: {}", owner ? owner->spec.id : std::string("?"), id, error.what());
      throw;
    }
    Fd& ptmx = terminal.master;
    launch.ttySlave = std::move(terminal.peer);
    if (spec.terminalSize) {
      winsize size{spec.terminalSize->rows, spec.terminalSize->columns, 0, 0};
      ::ioctl(ptmx.get(), TIOCSWINSZ, &size);
    }
    launch.plan.ttySlaveFd = launch.ttySlave.get();
    relay(Fd(::fcntl(ptmx.get(), F_DUPFD_CLOEXEC, 3)), std::move(handed.out), log);
    if (handed.in) relay(std::move(handed.in), Fd(::fcntl(ptmx.get(), F_DUPFD_CLOEXEC, 3)), nullptr, false);
    std::lock_guard lock(mutex);
    master = std::move(ptmx);
    return;
  }

  if (init && spec.openStdin) {
    // The process reads from a pipe held open here; input handed in is fed into it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) failErrno(ErrorCode::internalError, "cannot create a pipe", errno);
    launch.childIn.reset(fds[0]);
    Fd held(fds[1]);
    if (handed.in) relay(std::move(handed.in), Fd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 3)), nullptr, false);
    std::lock_guard lock(mutex);
    heldStdin = std::move(held);
  } else {
    launch.childIn = std::move(handed.in);
  }
  launch.plan.stdinFd = launch.childIn.get();
  if (!log) {
    // Without a log nothing needs copying: the process writes to the handed descriptors.
    launch.childOut = std::move(handed.out);
    launch.childErr = std::move(handed.err);
  } else {
    auto pipeFor = [&](Fd target, Fd& childEnd) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) failErrno(ErrorCode::internalError, "cannot create a pipe", errno);
      Fd readEnd(fds[0]);
      childEnd.reset(fds[1]);
      ::fcntl(readEnd.get(), F_SETPIPE_SZ, 1 << 20);
      relay(std::move(readEnd), std::move(target), log);
    };
    if (!handed.out && !handed.err) {
      pipeFor(Fd(), launch.childOut);
      launch.childErr.reset(::fcntl(launch.childOut.get(), F_DUPFD_CLOEXEC, 3));
    } else {
      pipeFor(std::move(handed.out), launch.childOut);
      pipeFor(std::move(handed.err), launch.childErr);
    }
  }
  launch.plan.stdoutFd = launch.childOut.get();
  launch.plan.stderrFd = launch.childErr.get();
}

void Process::Impl::attachInput(Fd source) {
  Fd target;
  {
    std::lock_guard lock(mutex);
    if (!running) fail(ErrorCode::invalidState, "process " + id + " is not running");
    const Fd& input = spec.terminal ? master : heldStdin;
    if (!spec.openStdin || !input) fail(ErrorCode::invalidState, "the standard input of process " + id + " is not open");
    target.reset(::fcntl(input.get(), F_DUPFD_CLOEXEC, 3));
    if (!target) failErrno(ErrorCode::internalError, "dup failed", errno);
  }
  setCloseOnExec(source.get());
  auto self = shared_from_this();
  auto s = std::make_shared<Fd>(std::move(source));
  auto t = std::make_shared<Fd>(std::move(target));
  bool posted = runtime->post([self, s, t] {
    {
      std::lock_guard lock(self->mutex);
      if (self->delivered) return;  // the process ended meanwhile
    }
    self->makeInputRelay(*self->runtime->loop, std::move(*s), std::move(*t))->begin();
  });
  if (!posted) fail(ErrorCode::invalidState, "the runtime has shut down");
}

std::shared_ptr<detail::Relay> Process::Impl::makeInputRelay(detail::Supervisor& loop, Fd source, Fd target) {
  auto self = shared_from_this();
  auto made = std::make_shared<detail::Relay>(loop, std::move(source), std::move(target), nullptr,
                                              [self] { self->inputEnded(); });
  std::erase_if(inputRelays, [](const auto& relay) { return relay.expired(); });
  inputRelays.push_back(made);
  return made;
}

// An attached input has ended: with `stdinOnce` the process reads end of input now (a
// terminal stays, as its output goes through it too).
void Process::Impl::inputEnded() {
  {
    std::lock_guard lock(mutex);
    if (!spec.stdinOnce || !heldStdin) return;
    heldStdin.reset();
  }
  cancelInput();
}

void Process::Impl::cancelInput() {
  auto relays = std::move(inputRelays);
  inputRelays.clear();
  for (auto& relay : relays)
    if (auto live = relay.lock()) live->cancel();
}

}  // namespace hostservice::runtime
