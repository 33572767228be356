#pragma once
// Named loggers and the level from LOG_LEVEL.

#include <memory>
#include <optional>
#include <spdlog/logger.h>
#include <string>
#include <string_view>

namespace keelbridge {

// The logger with this label, created on first use; it writes to standard error at the
// process-wide level. Unless standard error is a terminal, lines go out in batches (warnings
// and above at once): flushLogs() before the process ends.
std::shared_ptr<spdlog::logger> namedLogger(const std::string& label);

// Writes every line logged so far.
void flushLogs();

// A crash writes the lines gathered so far (best effort), then goes on as it would have.
void flushLogsOnFatalSignals();

// Level for a LOG_LEVEL value (trace, debug, info, notice, warning, error, critical; notice is
// info); nullopt for an unknown value.
std::optional<spdlog::level::level_enum> logLevelFromName(std::string_view name);

// Sets the process-wide level from LOG_LEVEL (info when unset or unknown).
void setupLoggingFromEnvironment();

}  // namespace keelbridge
