#pragma once
// A chunked answer whose bytes come from blocking code writing into a pipe.

#include <functional>

#include "Http/Response.hpp"

namespace keelbridge {

// Runs `produce` on a thread of its own with the write end of a pipe and sends what it writes as
// it comes: a slow client holds that thread, never a shared pool's. The write end is closed once
// `produce` returns. When `produce` fails the answer is cut short (Http::IncompleteBody with its
// text); when the client goes away the pipe breaks under `produce`, and this returns only after
// `produce` has. The process must ignore SIGPIPE.
Http::awaitable<void> pipeToBody(Http::BodyWriter& writer, std::function<void(int fd)> produce);

}  // namespace keelbridge
