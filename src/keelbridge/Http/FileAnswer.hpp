#pragma once
// Answers of a file's byte range: read on a pool of their own, never on an event loop.

#include "Http/Connection.hpp"
#include "Http/Response.hpp"

namespace keelbridge::Http {

// The head with the range's length, then the range as it is read; the file's completion learns
// whether every byte went out.
awaitable<bool> writeFileAnswer(Exchange& exchange, const Response& response);

}  // namespace keelbridge::Http
