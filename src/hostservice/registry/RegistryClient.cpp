/*
 * Talks to an image registry over its HTTP API: it resolves references, downloads and uploads
 * manifests and blobs, and checks content against its digest. The public methods validate their
 * input, build a request and pass it to Impl::send, which adds credentials and repeats the request
 * once after a 401. Tokens are cached by scope behind a mutex, so requests on several threads can
 * share them. Downloads are compared with the descriptor's size and digest before a caller gets
 * them, and blobs are streamed through a hash instead of being held in memory.
 */
#include "Http.hpp"

#include <hostservice/detail/AtomicFile.hpp>
#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Reference.hpp>
#include <hostservice/registry/RegistryClient.hpp>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace hostservice::registry {
namespace {

// Names both indexes and single manifests, in the OCI and the Docker formats. A registry may
// convert or refuse a manifest whose format the client does not list.
const char* const kManifestAccept =
    "Accept: application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

bool isSuccess(long status) { return status >= 200 && status < 300; }

// Reason text of a registry error body: the messages of its "errors" entries.
std::optional<std::string> errorReason(const std::string& body) {
  // Error bodies may be HTML or empty, so parsing must not throw here. The caller then reports the
  // status without a reason. Two entries with the messages "a" and "b" give "a; b".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("errors");
  if (it == j.end() || !it->is_array()) return std::nullopt;
  std::string reason;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto m = e.find("message");
    if (m == e.end() || !m->is_string() || m->get<std::string>().empty()) continue;
    if (!reason.empty()) reason += "; ";
    reason += m->get<std::string>();
  }
  if (reason.empty()) return std::nullopt;
  return reason;
}

// WWW-Authenticate: Scheme key="value", key=value, ...
struct Challenge {
  std::string scheme;  // lower case
  std::map<std::string, std::string> params;
};

// Splits the WWW-Authenticate headers into challenges, in the order received. One header can hold
// several: Bearer realm="r",service="s", Basic realm="x" gives a bearer challenge with two
// parameters and a basic one with one. A comma separates parameters and challenges alike, so it is
// skipped like a space, and the '=' after a token decides which of the two has begun.
std::vector<Challenge> parseChallenges(const http::Response& response) {
  std::vector<Challenge> out;
  auto range = response.headers.equal_range("www-authenticate");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& v = it->second;
    std::size_t i = 0;
    auto skipSpace = [&] {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    };
    auto token = [&] {
      std::size_t start = i;
      while (i < v.size() && v[i] != ' ' && v[i] != '=' && v[i] != ',') ++i;
      return v.substr(start, i - start);
    };
    skipSpace();
    while (i < v.size()) {
      Challenge c;
      c.scheme = token();
      std::transform(c.scheme.begin(), c.scheme.end(), c.scheme.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      skipSpace();
      // Parameters until the next scheme name (a token not followed by '=').
      while (i < v.size()) {
        std::size_t save = i;
        std::string key = token();
        if (i >= v.size() || v[i] != '=') {
          // The token just read is the next scheme name, so the position goes back and the outer
          // loop reads it again.
          i = save;
          break;
        }
        ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
          ++i;
          while (i < v.size() && v[i] != '"') {
            // A backslash inside quotes makes the next character literal, so an escaped quote does
            // not end the value.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            value += v[i++];
          }
          // Steps over the closing quote. If the quote was never closed, i ends one past the size,
          // which is why the loops test i < v.size() rather than compare for equality.
          ++i;
        } else {
          value = token();
        }
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
        c.params[key] = value;
        skipSpace();
      }
      // An empty scheme means the text does not start with a name, for example when it begins with
      // '='. Parsing of this header ends there and keeps the challenges found so far.
      if (!c.scheme.empty()) out.push_back(std::move(c));
      else break;
    }
  }
  return out;
}

// Tells whether a URL points at this machine, which decides whether credentials may go over plain
// http. The host is cut out as text, and a URL that cannot be split with certainty counts as not
// loopback.
bool isLoopbackUrlHost(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return false;
  start += 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // With user information present, the text before a colon need not be the host:
  // "localhost:80@example" would be cut to "localhost" although it names "example".
  if (authority.find('@') != std::string::npos) return false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close != std::string::npos && isLoopbackHost(authority.substr(0, close + 1));
  }
  auto colon = authority.rfind(':');
  return isLoopbackHost(colon == std::string::npos ? authority : authority.substr(0, colon));
}

std::string origin(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return {};
  auto end = url.find_first_of("/?#", start + 3);
  std::string o = url.substr(0, end);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return o;
}

// Runs before a name is put into a URL path, so that a name cannot change which endpoint is
// called.
void validateRepository(std::string_view repository) {
  if (!oci::isValidRepositoryPath(repository))
    throw HostError(ErrorCode::invalidArgument, "invalid repository name \"" + std::string(repository) + "\"");
}

void validateReference(std::string_view tagOrDigest) {
  if (!oci::isValidTag(tagOrDigest) && !oci::isValidDigest(tagOrDigest))
    throw HostError(ErrorCode::invalidArgument, "invalid tag or digest \"" + std::string(tagOrDigest) + "\"");
}

// Remote content that is not what was asked for is an internal error; local input that
// contradicts its descriptor is an invalid argument.
[[noreturn]] void contentMismatch(const std::string& what, const std::string& expected, const std::string& actual,
                                  ErrorCode code = ErrorCode::internalError) {
  throw HostError(code,
                  "content of " + what + " does not match: expected " + expected + ", got " + actual);
}

// A file opened for reading, closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string_view schemeName(Scheme scheme) { return scheme == Scheme::http ? "http" : "https"; }

std::string_view reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  // Callers take an empty phrase as unknown and print the number alone.
  return "";
}

// Judges the text only, without a DNS lookup, so a name other than "localhost" that happens to
// resolve to this machine is not accepted. Brackets around an IPv6 address are optional.
bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

RegistryError::RegistryError(ErrorCode code, std::string message, Kind kind, std::string url, long status,
                             std::optional<std::string> reason)
    : HostError(code, std::move(message)),
      kind_(kind),
      url_(std::move(url)),
      status_(status),
      reason_(std::move(reason)) {}

// Builds, for example, "HTTP request to U failed with response: 404 Not Found. Reason: Unknown". A
// 404 maps to notFound so that callers can tell a missing image from other failures. The url goes
// into the message as it is, so callers pass it through redactUrl first.
RegistryError RegistryError::unexpectedStatus(std::string url, long status, std::optional<std::string> reason) {
  std::string message = "HTTP request to " + url + " failed with response: " + std::to_string(status);
  auto phrase = reasonPhrase(status);
  if (!phrase.empty()) message += " " + std::string(phrase);
  message += ". Reason: " + reason.value_or("Unknown");
  return RegistryError(status == 404 ? ErrorCode::notFound : ErrorCode::internalError, std::move(message),
                       Kind::unexpectedStatus, std::move(url), status, std::move(reason));
}

RegistryError RegistryError::insecureCredentials(std::string host) {
  return RegistryError(ErrorCode::invalidArgument,
                       "Refusing to send credentials over an insecure connection to " + host,
                       Kind::insecureCredentials, {}, 0, std::nullopt);
}

// The working part of the client: connection settings, cached credentials and the authentication
// steps around http::perform. It refers to the client's options instead of copying them, so those
// must outlive it. The constructor of RegistryClient fills in base afterwards, and no request may
// be sent before that.
struct RegistryClient::Impl {
  explicit Impl(const ClientOptions& o) : options(o) {
    settings.userAgent = o.userAgent;
    settings.connectTimeoutSeconds = static_cast<long>(o.connectTimeout.count());
    settings.stallTimeoutSeconds = static_cast<long>(o.stallTimeout.count());
    settings.bufferSize = static_cast<long>(o.bufferSize);
  }

  const ClientOptions& options;
  http::Settings settings;
  std::string base;
  // Held for short lookups and updates, not during an HTTP exchange, so a slow token service does
  // not block other requests.
  std::mutex mutex;                             // guards the two fields below
  std::map<std::string, std::string> tokens;    // scope -> bearer token
  bool basicRequested = false;

  // The header to send with a request, or nullopt to send it without credentials. Upload locations
  // come from the registry and may lie on another host, which is why the origin is checked first.
  std::optional<std::string> authorization(const std::string& url, const std::string& scope) {
    if (origin(url) != origin(base)) return std::nullopt;  // never to another host
    std::lock_guard lock(mutex);
    return authorizationLocked(scope);
  }

  // Needs the mutex to be held already; it is not recursive, so calling authorization from such a
  // place would deadlock. A token for the scope wins over basic authentication, and basic is used
  // only after the registry has asked for it.
  std::optional<std::string> authorizationLocked(const std::string& scope) const {
    if (auto it = tokens.find(scope); it != tokens.end()) return "Authorization: Bearer " + it->second;
    if (basicRequested && options.authentication)
      return "Authorization: Basic " +
             http::base64(options.authentication->username + ":" + options.authentication->password);
    return std::nullopt;
  }

  // Answers a 401 to a request sent with `sent`: fetches a token or switches to basic
  // authentication. Requests in flight at the same time all get their 401 before the first
  // answer is handled, so one whose credentials another thread has replaced meanwhile just
  // tries again with the new ones. False when nothing more can be tried.
  bool authenticate(const std::string& url, const http::Response& response, const std::string& scope,
                    const std::optional<std::string>& sent) {
    // Differing credentials mean that another thread has renewed them since this request was sent.
    // Equal ones, including none on both sides, mean this request has to obtain new ones itself.
    if (authorization(url, scope) != sent) return true;
    for (const auto& c : parseChallenges(response)) {
      if (c.scheme == "bearer") {
        fetchToken(c, scope);
        return true;
      }
      if (c.scheme == "basic" && options.authentication) {
        std::lock_guard lock(mutex);
        // Another request may have switched to basic since the check above: retry when the
        // credentials now differ from the ones this request sent.
        if (basicRequested) return authorizationLocked(scope) != sent;
        basicRequested = true;
        return true;
      }
    }
    return false;
  }

  // Gets a token from the service named in the challenge and stores it for the scope. It calls
  // http::perform directly instead of send, so a 401 from the token service is an error and cannot
  // start another round of authentication.
  void fetchToken(const Challenge& c, const std::string& scope) {
    auto realm = c.params.find("realm");
    if (realm == c.params.end() || (realm->second.rfind("http://", 0) != 0 && realm->second.rfind("https://", 0) != 0))
      throw HostError(ErrorCode::internalError, "the registry asked for a token without a usable realm");
    std::string url = realm->second;
    std::string query;
    if (auto s = c.params.find("service"); s != c.params.end()) query += "service=" + http::escape(s->second);
    if (!scope.empty()) query += std::string(query.empty() ? "" : "&") + "scope=" + http::escape(scope);
    // A realm may already have a query, in which case the parameters are appended with "&".
    // Service "reg" and scope "repository:a/b:pull" add
    // "service=reg&scope=repository%3Aa%2Fb%3Apull".
    if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;
    http::Request request;
    request.url = url;
    request.bodyLimit = 1 << 20;
    // Without configured credentials the token is requested anonymously, which public repositories
    // usually allow.
    if (options.authentication) {
      if (url.rfind("http://", 0) == 0 && !isLoopbackUrlHost(url))
        throw RegistryError::insecureCredentials(origin(url).substr(7));
      request.headers.push_back("Authorization: Basic " + http::base64(options.authentication->username + ":" +
                                                                       options.authentication->password));
    }
    auto response = http::perform(request, settings);
    if (!isSuccess(response.status))
      throw RegistryError::unexpectedStatus(http::redactUrl(url), response.status, errorReason(response.body));
    auto j = nlohmann::json::parse(response.body, nullptr, false);
    std::string token;
    // Token services answer with "token", "access_token" or both; the first is preferred when it
    // is a non-empty string.
    if (j.is_object()) {
      if (auto t = j.find("token"); t != j.end() && t->is_string()) token = t->get<std::string>();
      if (auto t = j.find("access_token"); token.empty() && t != j.end() && t->is_string())
        token = t->get<std::string>();
    }
    // The token is placed in a header line, where a line break would begin a new header.
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
      throw HostError(ErrorCode::internalError, "the token service answered without a usable token");
    // Locked only after the exchange. Two threads may fetch a token for the same scope at once,
    // and the later one replaces the earlier.
    std::lock_guard lock(mutex);
    tokens[scope] = token;
  }

  // Sends a request, authenticating once when the registry asks for it.
  http::Response send(http::Request request, const std::string& scope,
                      const std::function<void()>& beforeAttempt = {}) {
    const auto baseHeaders = request.headers;
    for (int attempt = 0;; ++attempt) {
      // Starting from the original headers keeps the refused Authorization line out of the second
      // attempt.
      request.headers = baseHeaders;
      auto auth = authorization(request.url, scope);
      if (auth) request.headers.push_back(*auth);
      if (beforeAttempt) beforeAttempt();
      auto response = http::perform(request, settings);
      if (response.status != 401 || attempt > 0 || !authenticate(request.url, response, scope, auth)) return response;
    }
  }

  [[noreturn]] void fail(const http::Request& request, const http::Response& response) {
    throw RegistryError::unexpectedStatus(http::redactUrl(request.url), response.status,
                                          errorReason(response.body));
  }

  std::string repoUrl(std::string_view repository, const std::string& rest) {
    return base + "/v2/" + std::string(repository) + rest;
  }

  std::string pullScope(std::string_view repository) { return "repository:" + std::string(repository) + ":pull"; }
  std::string pushScope(std::string_view repository) {
    return "repository:" + std::string(repository) + ":pull,push";
  }
};

// Checks host, port and credentials before Impl exists, so a client that would break the rules
// cannot be created. For example, host "::1" with port 5000 and scheme http gives a base of http,
// "://" and "[::1]:5000".
RegistryClient::RegistryClient(ClientOptions options) : options_(std::move(options)) {
  std::string host = options_.host;
  bool bracketed = !host.empty() && host.front() == '[';
  // More than one colon means a bare IPv6 address, which needs brackets in a URL. A single colon,
  // as in "reg:5000", separates a port and is left alone.
  if (!bracketed && std::count(host.begin(), host.end(), ':') > 1) host = "[" + host + "]";
  if (!oci::isValidDomain(host))
    throw HostError(ErrorCode::invalidArgument, "invalid registry host \"" + options_.host + "\"");
  std::string hostOnly = host;
  if (host.front() == '[') {
    hostOnly = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    hostOnly = host.substr(0, colon);
  }
  // The two differ when host contains a port, so this refuses a second one instead of building
  // "reg:5000:443".
  if (options_.port && hostOnly != host)
    throw HostError(ErrorCode::invalidArgument, "registry host \"" + options_.host + "\" already names a port");
  // Later requests to the base URL would carry the credentials, so plain http is accepted for
  // loopback hosts only.
  if (options_.authentication && options_.scheme == Scheme::http && !isLoopbackHost(hostOnly))
    throw RegistryError::insecureCredentials(options_.host);
  impl_ = std::make_unique<Impl>(options_);
  impl_->base = std::string(schemeName(options_.scheme)) + "://" + host;
  if (options_.port) impl_->base += ":" + std::to_string(*options_.port);
}

RegistryClient::~RegistryClient() = default;

std::string RegistryClient::baseUrl() const { return impl_->base; }

// Requests the API root with an empty scope. A 401 goes through the usual authentication, so
// success also shows that the registry accepted the request with the credentials it asked for.
void RegistryClient::ping() {
  http::Request request;
  request.url = impl_->base + "/v2/";
  request.bodyLimit = 1 << 20;
  auto response = impl_->send(request, "");
  if (!isSuccess(response.status)) impl_->fail(request, response);
}

// Turns a tag or digest into a descriptor, with a HEAD request if its headers suffice and
// otherwise with a GET. After a HEAD, digest and size are what the registry claims; fetchBytes
// compares the real content with them when given this descriptor.
oci::Descriptor RegistryClient::resolve(std::string_view repository, std::string_view tagOrDigest) {
  validateRepository(repository);
  validateReference(tagOrDigest);
  const auto scope = impl_->pullScope(repository);
  http::Request request;
  request.method = "HEAD";
  request.url = impl_->repoUrl(repository, "/manifests/" + std::string(tagOrDigest));
  request.headers.push_back(kManifestAccept);
  auto response = impl_->send(request, scope);
  oci::Descriptor d;
  d.digest = response.header("docker-content-digest");
  d.mediaType = response.header("content-type");
  auto length = response.header("content-length");
  // At most 11 digits are accepted, so std::stoll cannot overflow or meet other characters. A
  // failed HEAD also ends up in the GET below, whose error body can supply a reason that a HEAD
  // response cannot.
  bool complete = isSuccess(response.status) && oci::isValidDigest(d.digest) && !d.mediaType.empty() &&
                  !length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
                  length.size() < 12;
  if (complete) {
    d.size = std::stoll(length);
  } else {
    // Registries that answer HEAD poorly: fetch the manifest and describe it ourselves.
    request.method = "GET";
    response = impl_->send(request, scope);
    if (!isSuccess(response.status)) impl_->fail(request, response);
    d.digest = oci::sha256Digest(response.body);
    d.size = static_cast<std::int64_t>(response.body.size());
    d.mediaType = response.header("content-type");
    auto j = oci::parseDocument(response.body, "manifest");
    // A general content type such as "application/json" does not say what the document is, so its
    // own mediaType field is used if there is one.
    if (!oci::mediatype::isIndex(d.mediaType) && !oci::mediatype::isManifest(d.mediaType) && j.is_object() &&
        j.contains("mediaType") && j["mediaType"].is_string())
      d.mediaType = j["mediaType"].get<std::string>();
  }
  // Parameters are cut off, so "type; charset=utf-8" becomes "type" and can be compared with the
  // known media types.
  if (auto semicolon = d.mediaType.find(';'); semicolon != std::string::npos) d.mediaType.resize(semicolon);
  // A digest names exact content, so a different answer is an error. A tag may point to anything
  // and has nothing to compare.
  if (oci::isValidDigest(tagOrDigest) && d.digest != tagOrDigest)
    contentMismatch(std::string(repository) + "@" + std::string(tagOrDigest), std::string(tagOrDigest), d.digest);
  return d;
}

// Fetches a small document into memory and returns it only if size and SHA-256 digest match the
// descriptor. For an expected size of 500, a 501st byte aborts the transfer, 499 bytes fail the
// size check, and 500 wrong bytes fail the digest check.
std::string RegistryClient::fetchBytes(std::string_view repository, const oci::Descriptor& descriptor) {
  validateRepository(repository);
  oci::digestHex(descriptor.digest);
  if (descriptor.size < 0 || static_cast<std::uint64_t>(descriptor.size) > kMaxDocumentSize)
    throw HostError(ErrorCode::invalidArgument, "document " + descriptor.digest + " is too large to fetch");
  // Registries serve manifests and indexes from one endpoint and everything else, configurations
  // included, from another, so the media type decides the path.
  bool isManifest = oci::mediatype::isIndex(descriptor.mediaType) || oci::mediatype::isManifest(descriptor.mediaType);
  http::Request request;
  request.url = impl_->repoUrl(repository, (isManifest ? "/manifests/" : "/blobs/") + descriptor.digest);
  request.followRedirects = true;
  // The expected size serves as the limit, so an overlong answer is stopped at once instead of
  // being read up to the general maximum.
  request.bodyLimit = static_cast<std::size_t>(descriptor.size);
  if (isManifest) request.headers.push_back(kManifestAccept);
  http::Response response;
  try {
    response = impl_->send(request, impl_->pullScope(repository));
  } catch (const HostError& e) {
    // The error code is shared with other failures, so the text written by http::perform is what
    // identifies this one. If that wording changes, an overlong answer is no longer reported as a
    // content mismatch.
    if (e.message().find("response larger than") == std::string::npos) throw;
    contentMismatch(descriptor.digest, std::to_string(descriptor.size) + " bytes", "more");
  }
  if (!isSuccess(response.status)) impl_->fail(request, response);
  if (response.body.size() != static_cast<std::size_t>(descriptor.size))
    contentMismatch(descriptor.digest, std::to_string(descriptor.size) + " bytes",
                    std::to_string(response.body.size()) + " bytes");
  auto actual = oci::sha256Digest(response.body);
  if (actual != descriptor.digest) contentMismatch(descriptor.digest, descriptor.digest, actual);
  return std::move(response.body);
}

// Like the two methods below, parses the bytes after fetchBytes has checked them, so a parse error
// means the published document itself is malformed, not that it was damaged on the way.
oci::Index RegistryClient::fetchIndex(std::string_view repository, const oci::Descriptor& descriptor) {
  return oci::indexFromJson(oci::parseDocument(fetchBytes(repository, descriptor), "image index"));
}

oci::Manifest RegistryClient::fetchManifest(std::string_view repository, const oci::Descriptor& descriptor) {
  return oci::manifestFromJson(oci::parseDocument(fetchBytes(repository, descriptor), "image manifest"));
}

oci::ImageConfig RegistryClient::fetchConfig(std::string_view repository, const oci::Descriptor& descriptor) {
  return oci::imageConfigFromJson(oci::parseDocument(fetchBytes(repository, descriptor), "image configuration"));
}

// Streams a blob into a temporary file, hashing as it goes, and installs it at the destination
// after size and digest have matched. A failed pull therefore leaves no partial content under the
// final name.
void RegistryClient::pullBlob(std::string_view repository, const oci::Descriptor& descriptor,
                              const std::filesystem::path& destination, const ProgressHandler& progress) {
  validateRepository(repository);
  oci::digestHex(descriptor.digest);
  if (descriptor.size < 0) throw HostError(ErrorCode::invalidArgument, "negative blob size");
  const auto expected = static_cast<std::uint64_t>(descriptor.size);

  std::string tmpl = destination.string() + ".partial-XXXXXX";
  Fd file;
  // mkstemp replaces the X characters in tmpl with a unique ending, so parallel pulls of the same
  // blob do not share a file. It creates the file with access for the owner only, which the fchmod
  // below widens.
  file.fd = ::mkstemp(tmpl.data());
  if (file.fd < 0)
    throw HostError(ErrorCode::internalError,
                    "cannot create a file beside " + destination.string() + ": " + std::strerror(errno));
  // Deletes the temporary file on every exit until keep is set, exceptions included. It is set up
  // after mkstemp, because tmpl holds the real name only from then on.
  struct RemoveOnFailure {
    std::string path;
    bool keep = false;
    ~RemoveOnFailure() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{tmpl};
  ::fchmod(file.fd, 0644);

  std::unique_ptr<oci::Sha256> hash;
  std::uint64_t received = 0;
  bool tooLong = false;
  int writeErrno = 0;
  http::Request request;
  request.url = impl_->repoUrl(repository, "/blobs/" + descriptor.digest);
  request.followRedirects = true;
  request.sink = [&](const char* data, std::size_t size) {
    // Tested before writing, so the file never grows beyond the expected size. With 10 bytes
    // expected and 8 received, a chunk of 4 would make 12 and ends the transfer.
    if (received + size > expected) {
      tooLong = true;
      return false;
    }
    hash->update(data, size);
    // A write may take only part of the data or be interrupted by a signal, so it is repeated
    // until the chunk is stored.
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::write(file.fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Falls back to EIO so that writeErrno is nonzero after a failed write; zero means no
        // error to the handler below.
        writeErrno = errno ? errno : EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += size;
    if (progress) progress(received);
    return true;
  };
  // send runs this before the first attempt too, and it is what creates the hash that the sink
  // uses. On a retry it clears the file, the count and the hash together, since they must describe
  // the same bytes.
  auto restart = [&] {
    hash = std::make_unique<oci::Sha256>();
    received = 0;
    if (::ftruncate(file.fd, 0) != 0 || ::lseek(file.fd, 0, SEEK_SET) != 0) writeErrno = errno;
  };
  http::Response response;
  try {
    response = impl_->send(request, impl_->pullScope(repository), restart);
  } catch (const HostError&) {
    // http::perform reports an aborted sink only as a response that could not be stored. The
    // variables set by the sink tell the real cause, and other errors are passed on unchanged.
    if (tooLong) contentMismatch(descriptor.digest, std::to_string(expected) + " bytes", "more");
    if (writeErrno)
      throw HostError(ErrorCode::internalError,
                      "cannot write " + destination.string() + ": " + std::strerror(writeErrno));
    throw;
  }
  if (!isSuccess(response.status)) impl_->fail(request, response);
  // Overlong answers were stopped in the sink, so a difference here means that the blob was too
  // short.
  if (received != expected)
    contentMismatch(descriptor.digest, std::to_string(expected) + " bytes", std::to_string(received) + " bytes");
  auto actual = hash->finishDigest();
  if (actual != descriptor.digest) contentMismatch(descriptor.digest, descriptor.digest, actual);
  detail::installFile(tmpl, destination);
  // Set after the installation, so the temporary file is still removed if installFile throws.
  cleanup.keep = true;
}

// Only a 404 means the blob is missing; other failures throw, so they are not mistaken for
// absence. It asks for the push scope because pushBlob calls it first and can then reuse the
// cached token.
bool RegistryClient::blobExists(std::string_view repository, std::string_view digest) {
  validateRepository(repository);
  oci::digestHex(digest);
  http::Request request;
  request.method = "HEAD";
  request.url = impl_->repoUrl(repository, "/blobs/" + std::string(digest));
  request.followRedirects = true;
  auto response = impl_->send(request, impl_->pushScope(repository));
  if (isSuccess(response.status)) return true;
  if (response.status == 404) return false;
  impl_->fail(request, response);
}

// Uploads a local file as a blob. Returns false when the registry already has it and nothing was
// sent, and true after an upload. The upload takes two requests: a POST that opens a session and a
// PUT of the content to the location it returns.
bool RegistryClient::pushBlob(std::string_view repository, const oci::Descriptor& descriptor,
                              const std::filesystem::path& source, const ProgressHandler& progress) {
  validateRepository(repository);
  oci::digestHex(descriptor.digest);
  Fd file;
  file.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0)
    throw HostError(errno == ENOENT ? ErrorCode::notFound : ErrorCode::internalError,
                    "cannot open " + source.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw HostError(ErrorCode::invalidArgument, source.string() + " is not a regular file");
  // Found before any request is made, and reported as an invalid argument because the local file
  // is at fault.
  if (st.st_size != descriptor.size)
    contentMismatch(source.string(), std::to_string(descriptor.size) + " bytes", std::to_string(st.st_size) + " bytes",
                    ErrorCode::invalidArgument);
  if (blobExists(repository, descriptor.digest)) return false;

  const auto scope = impl_->pushScope(repository);
  http::Request start;
  start.method = "POST";
  start.url = impl_->repoUrl(repository, "/blobs/uploads/");
  static const std::string empty;
  // onRead takes the body when the pointer is set and calls bodyReader otherwise. No reader exists
  // for this request, so an empty string is needed rather than a null pointer.
  start.body = &empty;
  auto started = impl_->send(start, scope);
  if (started.status != 202) impl_->fail(start, started);
  std::string location = started.header("location");
  if (location.empty()) throw HostError(ErrorCode::internalError, "the registry gave no upload location");
  // Registries may give a path without a host, which is relative to the base URL.
  if (location.front() == '/') location = impl_->base + location;
  if (location.rfind("http://", 0) != 0 && location.rfind("https://", 0) != 0)
    throw HostError(ErrorCode::internalError, "the registry gave an unusable upload location");

  std::unique_ptr<oci::Sha256> hash;
  std::uint64_t sent = 0;
  http::Request put;
  put.method = "PUT";
  // The location can carry session state in its query, which has to be kept, so the digest is
  // added with "&" in that case. "sha256:ab" is sent as "sha256%3Aab".
  put.url = location + (location.find('?') == std::string::npos ? "?" : "&") + "digest=" + http::escape(descriptor.digest);
  put.headers.push_back("Content-Type: application/octet-stream");
  put.bodySize = static_cast<std::uint64_t>(descriptor.size);
  // Hashes the bytes exactly as they are handed to libcurl, so a file that changes after the size
  // check is noticed. A return of 0 marks the end of the file and -1 aborts the request.
  put.bodyReader = [&](char* buffer, std::size_t size) -> long {
    while (true) {
      ssize_t n = ::read(file.fd, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      hash->update(buffer, static_cast<std::size_t>(n));
      sent += static_cast<std::uint64_t>(n);
      if (progress && n > 0) progress(sent);
      return static_cast<long>(n);
    }
  };
  // The first attempt may have read part of the file before its 401 arrived. Position, count and
  // hash start over together, so the progress count can drop back on a retry.
  auto rewind = [&] {
    hash = std::make_unique<oci::Sha256>();
    sent = 0;
    ::lseek(file.fd, 0, SEEK_SET);
  };
  auto response = impl_->send(put, scope, rewind);
  // The registry may answer before it has read everything, and a hash of part of the file would
  // then report a false mismatch. In that case the status below decides. After a full send, a
  // wrong local file is reported ahead of the registry's own refusal.
  if (sent == static_cast<std::uint64_t>(descriptor.size)) {
    auto actual = hash->finishDigest();
    if (actual != descriptor.digest)
      contentMismatch(source.string(), descriptor.digest, actual, ErrorCode::invalidArgument);
  }
  if (response.status != 201 && !isSuccess(response.status)) impl_->fail(put, response);
  return true;
}

// Uploads a manifest and returns its digest, which is calculated here from the bytes. Pushing
// under a digest requires it to match them, while a tag can be given to any content.
std::string RegistryClient::pushManifest(std::string_view repository, std::string_view tagOrDigest,
                                         std::string_view mediaType, std::string_view bytes) {
  validateRepository(repository);
  validateReference(tagOrDigest);
  // The media type becomes part of a header line, so line breaks are refused.
  if (mediaType.empty() || mediaType.find_first_of("\r\n") != std::string_view::npos)
    throw HostError(ErrorCode::invalidArgument, "invalid media type");
  auto digest = oci::sha256Digest(bytes);
  if (oci::isValidDigest(tagOrDigest) && tagOrDigest != digest)
    contentMismatch("the manifest", std::string(tagOrDigest), digest, ErrorCode::invalidArgument);
  // The request keeps only a pointer to its body, so this copy must live until send returns. It
  // also serves a possible second attempt.
  std::string body(bytes);
  http::Request request;
  request.method = "PUT";
  request.url = impl_->repoUrl(repository, "/manifests/" + std::string(tagOrDigest));
  request.headers.push_back("Content-Type: " + std::string(mediaType));
  request.body = &body;
  auto response = impl_->send(request, impl_->pushScope(repository));
  if (!isSuccess(response.status)) impl_->fail(request, response);
  auto returned = response.header("docker-content-digest");
  // The header is optional, but if present it must agree; otherwise the registry has stored
  // something other than the bytes sent.
  if (!returned.empty() && returned != digest) contentMismatch("the pushed manifest", digest, returned);
  return digest;
}

}  // namespace hostservice::registry
