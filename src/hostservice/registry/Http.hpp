#pragma once
// One HTTP exchange over libcurl (internal to hs_registry).

#include <hostservice/registry/RegistryClient.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hostservice::registry::http {

struct Response {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // error bodies, or small bodies when collected
  std::uint64_t bodyBytes = 0;                      // bytes of a 2xx body seen by the sink or collected

  std::string header(const std::string& lowerName) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  // Request body: bytes, or a reader that fills a buffer (returns count, 0 at end, -1 on error).
  const std::string* body = nullptr;
  std::function<long(char*, std::size_t)> bodyReader;
  std::uint64_t bodySize = 0;
  // 2xx response bodies go to the sink when set (false aborts the transfer), else into
  // Response::body up to `bodyLimit` bytes (more fails the request).
  std::function<bool(const char*, std::size_t)> sink;
  std::size_t bodyLimit = kMaxDocumentSize;
  bool followRedirects = false;
};

struct Settings {
  std::string userAgent;
  long connectTimeoutSeconds = 30;
  long stallTimeoutSeconds = 60;
  long bufferSize = 0;
};

// Performs the exchange; transport failures throw HostError (timeout or internalError).
Response perform(const Request& request, const Settings& settings);

// The URL without its query and fragment, for messages.
std::string redactUrl(const std::string& url);
std::string escape(const std::string& text);
std::string base64(const std::string& text);

}  // namespace hostservice::registry::http
