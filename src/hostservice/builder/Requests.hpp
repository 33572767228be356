#pragma once
// The wire form of builderd: one JSON object per line each way.

#include <nlohmann/json.hpp>

namespace builderd {

// Writes `message` as one line; false once the client has gone.
bool sendLine(int fd, const nlohmann::json& message);

// The next line the client sends.
nlohmann::json readRequestLine(int fd);

}  // namespace builderd
