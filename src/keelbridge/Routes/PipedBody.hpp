#pragma once
// A chunked answer whose bytes come from blocking code writing into a pipe.

#include <boost/asio/thread_pool.hpp>

#include <functional>

#include "Http/Response.hpp"

namespace keelbridge {

// Runs `produce` on `pool` with the write end of a pipe and sends what it writes as it comes.
// The write end is closed once `produce` returns. When `produce` fails the answer is cut short
// (Http::IncompleteBody with its text); when the client goes away the pipe breaks under
// `produce`, and this returns only after `produce` has. The process must ignore SIGPIPE.
Http::awaitable<void> pipeToBody(Http::BodyWriter& writer, boost::asio::thread_pool& pool,
                                 std::function<void(int fd)> produce);

}  // namespace keelbridge
