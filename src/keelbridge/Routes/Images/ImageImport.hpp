#pragma once
// POST /images/create without fromImage (docker import): the request body is a root file-system
// tar (plain, gzip, bzip2, xz or zstd), stored as a new one-layer image named by "repo" and
// "tag", configured by "changes" and commented by "message". The body goes to disk before the
// 200; the answer is one progress line, the new image's digest or an error. Fails before
// answering with 400 (no fromSrc, bad reference or platform), 413 (body above 8 GiB) or 501
// (fromSrc other than "-").

#include <memory>

#include "Http/Request.hpp"
#include "Http/Response.hpp"

namespace keelbridge {

class ClientImageService;

namespace ImageImport {

// Handles the import form of POST /images/create; the query is read from the request.
Http::awaitable<Http::Response> handleImport(Http::Request& request, std::shared_ptr<ClientImageService> client);

}  // namespace ImageImport
}  // namespace keelbridge
