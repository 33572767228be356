/*
 * Runs single HTTP exchanges over libcurl and turns their failures into HostError. A call to
 * perform sets up a fresh handle and a Transfer on its stack, which libcurl hands back to the
 * header, body and read callbacks. The callbacks fill the Response or set a flag and abort, and
 * perform reads the flags before libcurl's own result code. An HTTP error status is not a failure
 * here: it is returned with the start of its body for the caller to judge.
 */
#include "Http.hpp"

#include <hostservice/Error.hpp>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace hostservice::registry::http {
namespace {

// Enough of an error body is kept to read a message from it, while a huge one cannot fill memory.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Global setup is not thread-safe in every libcurl build, so it runs once per process, however
// many threads start requests together.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, shared by the callbacks and perform. The flags record why a callback
// aborted, because libcurl itself reports just a general write or read abort.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  CURL* curl = nullptr;
  bool tooLarge = false;
  bool sinkFailed = false;
  bool readFailed = false;
  std::uint64_t sent = 0;
};

bool isSuccess(long status) { return status >= 200 && status < 300; }

// Called by libcurl with one header line at a time. Names are lowered so that Response::header can
// look them up, and repeated headers are kept as separate entries. Returning anything but the full
// length would abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new response (after a redirect or 100 Continue)
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    // A value of nothing but blanks has no first character to start from, so it becomes an empty
    // string.
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    t->response.headers.emplace(std::move(name), std::move(value));
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Error bodies bypass the sink, so a 401 page never lands in a file being downloaded. Bytes past
  // the limit are dropped but still counted as taken, which lets the exchange finish normally.
  if (!isSuccess(status)) {
    if (t->response.body.size() < kErrorBodyLimit)
      t->response.body.append(data, std::min(n, kErrorBodyLimit - t->response.body.size()));
    return n;
  }
  t->response.bodyBytes += n;
  if (t->request->sink) {
    if (!t->request->sink(data, n)) {
      t->sinkFailed = true;
      // Returning less than n makes libcurl stop with a write error.
      return 0;
    }
    return n;
  }
  if (t->response.body.size() + n > t->request->bodyLimit) {
    t->tooLarge = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto& r = *t->request;
  std::size_t want = size * count;
  if (r.body) {
    // Once everything is sent, the difference is 0, and returning 0 tells libcurl that the body
    // has ended.
    std::size_t n = std::min<std::size_t>(want, r.body->size() - t->sent);
    std::copy_n(r.body->data() + t->sent, n, buffer);
    t->sent += n;
    return n;
  }
  long n = r.bodyReader(buffer, want);
  if (n < 0) {
    t->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

}  // namespace

std::string Response::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// Queries can carry signatures or tokens, which must not reach error messages. For example
// "host/x?sig=1" becomes "host/x".
std::string redactUrl(const std::string& url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

std::string escape(const std::string& text) {
  globalInit();
  std::unique_ptr<char, void (*)(void*)> out(curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size())),
                                             curl_free);
  return out ? std::string(out.get()) : std::string();
}

std::string base64(const std::string& text) {
  // Four characters come out for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9, and the resize then drops the NUL to
  // leave 8.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Response perform(const Request& request, const Settings& settings) {
  globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HostError(ErrorCode::internalError, "cannot create an HTTP handle");
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  CURL* c = curl.get();
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts on https may not be redirected down to http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.url.rfind("https:", 0) == 0 ? "https" : "http,https");
  // Keeps libcurl from using signals for timeouts, which would be unsuitable in a multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
  // There is no limit on total time, so large blobs may take long. The transfer is given up when
  // it stays below 1 byte per second for the stall timeout.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.stallTimeoutSeconds);
  if (settings.bufferSize > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, std::min(settings.bufferSize, 512L * 1024));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Authorization headers are not sent on to another host.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST" || request.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // The upload option alone would send PUT, so the real method name is set over it.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    auto size = request.body ? request.body->size() : request.bodySize;
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // An empty Expect header stops libcurl from asking for 100 Continue and waiting for it before it
  // sends the body.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  const std::string what = request.method + " " + redactUrl(request.url);
  // RegistryClient::fetchBytes recognises this case by the words "response larger than", so the
  // two have to change together.
  if (t.tooLarge)
    throw HostError(ErrorCode::internalError, what + " failed: response larger than " +
                                                  std::to_string(request.bodyLimit) + " bytes");
  if (t.sinkFailed) throw HostError(ErrorCode::internalError, what + " failed: the response could not be stored");
  if (t.readFailed) throw HostError(ErrorCode::internalError, what + " failed: the request body could not be read");
  if (rc != CURLE_OK) {
    std::string text = errorText[0] ? errorText : curl_easy_strerror(rc);
    auto code = rc == CURLE_OPERATION_TIMEDOUT ? ErrorCode::timeout : ErrorCode::internalError;
    throw HostError(code, what + " failed: " + text);
  }
  return std::move(t.response);
}

}  // namespace hostservice::registry::http
