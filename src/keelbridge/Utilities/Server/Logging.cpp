/*
 * Hands out spdlog loggers that share one buffered sink, or colour loggers when standard error is
 * a terminal. The choice is made on the first call of standardErrorSink() and then kept, so the
 * loggers, the signal set-up and the signal handler all see the same sink or the same null. A
 * crash goes through the handler, which writes out the buffer and then restores the earlier signal
 * action.
 */
#include "Utilities/Server/Logging.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "Utilities/Server/BufferedLogSink.hpp"

namespace keelbridge {

namespace {

// Standard error when it is not a terminal: written in batches, shared by every named logger.
std::shared_ptr<BufferedLogSink> standardErrorSink() {
  static auto sink = ::isatty(STDERR_FILENO) ? nullptr : std::make_shared<BufferedLogSink>(STDERR_FILENO);
  return sink;
}

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousActions[std::size(fatalSignals)];

void flushOnFatalSignal(int signal) {
  // flushLogsOnFatalSignals() has already called standardErrorSink() before it installs this
  // handler, so no sink is created inside a signal.
  if (auto* sink = standardErrorSink().get()) sink->flushFromSignal();
  // The previous action takes over, for this signal raised again (blocked until we return).
  for (std::size_t i = 0; i < std::size(fatalSignals); ++i)
    if (fatalSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
  ::raise(signal);
}

}  // namespace

std::shared_ptr<spdlog::logger> namedLogger(const std::string& label) {
  static std::mutex lock;
  // Look-up and registration happen under one lock: spdlog throws on a duplicate name, which two
  // threads asking for the same new label could otherwise cause.
  std::lock_guard guard(lock);
  if (auto existing = spdlog::get(label)) return existing;
  std::shared_ptr<spdlog::logger> logger;
  if (auto sink = standardErrorSink()) {
    logger = std::make_shared<spdlog::logger>(label, std::move(sink));
    // Registers the logger, so that the next spdlog::get() finds it and flushLogs() reaches it.
    spdlog::initialize_logger(logger);
  } else {
    logger = spdlog::stderr_color_mt(label);
  }
  logger->set_level(spdlog::get_level());
  return logger;
}

void flushLogs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

void flushLogsOnFatalSignals() {
  if (!standardErrorSink()) return;
  for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = flushOnFatalSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(fatalSignals[i], &action, &previousActions[i]);
  }
}

std::optional<spdlog::level::level_enum> logLevelFromName(std::string_view name) {
  using L = spdlog::level::level_enum;
  if (name == "trace") return L::trace;
  if (name == "debug") return L::debug;
  if (name == "info" || name == "notice") return L::info;
  if (name == "warning") return L::warn;
  if (name == "error") return L::err;
  if (name == "critical") return L::critical;
  return std::nullopt;
}

void setupLoggingFromEnvironment() {
  const char* value = std::getenv("LOG_LEVEL");
  // Names are compared exactly, so "DEBUG" or "warn" counts as unknown and gives info.
  auto level = value ? logLevelFromName(value) : std::nullopt;
  spdlog::set_level(level.value_or(spdlog::level::info));  // applies to every registered logger
}

}  // namespace keelbridge
