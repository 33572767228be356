/*
 * Answers an image search by asking a registry index over HTTP and narrowing what comes back. The
 * handler checks the term, the limit and the shape of the filters first, so a query refused there
 * costs no network call. The provider then builds the URL, runs one blocking curl request through
 * offload and decodes the body. Its entries are converted to the reply type, and apply filters
 * them in memory. Filter values such as the star count are interpreted only in apply, after the
 * search has returned.
 */
#include "Routes/Images/ImageSearchRoute.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "Clients/ClientImageServiceInternal.hpp"
#include "Http/HttpError.hpp"
#include "Models/DecodingError.hpp"

namespace keelbridge {

namespace {

constexpr long searchTimeoutSeconds = 15;
// 8u << 20 is 8,388,608 bytes (8 MiB); collect accepts a body of exactly this size and refuses the
// first chunk that would exceed it.
constexpr std::size_t maxSearchAnswer = 8u << 20;

// Deleter for the unique_ptr in get, so the handle is released on the early error returns as well.
struct CurlHandle {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Outcome of one request. When transportError is set, status is still -1 and body may hold a
// partial answer, so callers must test transportError first.
struct Exchange {
  long status = -1;
  std::string body;
  std::optional<std::string> transportError;
};

// Curl write callback; user is the std::string given as CURLOPT_WRITEDATA. Curl treats a return
// value other than the chunk's size as a write error, which get then reports as a transport error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t bytes = size * count;
  if (body->size() + bytes > maxSearchAnswer) return 0;  // aborts the transfer
  body->append(data, bytes);
  return bytes;
}

// One GET; blocking.
Exchange get(const std::string& url) {
  Exchange exchange;
  std::unique_ptr<CURL, CurlHandle> curl(curl_easy_init());
  if (!curl) {
    exchange.transportError = "cannot create an HTTP client";
    return exchange;
  }
  // Zeroed so that an empty first byte means curl wrote no detail, in which case the generic text
  // for the code is used. Curl writes into this buffer during the transfer, so it must outlive
  // curl_easy_perform.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The index URL is configurable; this keeps curl from serving other schemes such as file.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: its 3xx status comes back as it is, and search reports it as a
  // failed answer.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, searchTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &exchange.body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    exchange.transportError = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return exchange;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &exchange.status);
  // Curl reports 0 when it received no response code; this folds that case into the initial "no
  // status" value.
  if (exchange.status == 0) exchange.status = -1;
  return exchange;
}

// Returns whether the text is a known word and sets value only then. The match is exact, so "tRUE"
// is not recognised.
bool boolWord(const std::string& text, bool& value) {
  static const char* const truths[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const falsehoods[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* word : truths)
    if (text == word) return value = true, true;
  for (const char* word : falsehoods)
    if (text == word) return value = false, true;
  return false;
}

}  // namespace

DockerHubSearchProvider::DockerHubSearchProvider(std::string indexURL) : indexURL_(std::move(indexURL)) {
  while (!indexURL_.empty() && indexURL_.back() == '/') indexURL_.pop_back();
  // The host serves only to name the registry in error messages. If the URL does not parse, its
  // whole text takes that place. The trailing slashes are gone by now, so searchURL can append its
  // path without doubling one.
  auto parsed = boost::urls::parse_absolute_uri(indexURL_);
  host_ = parsed ? std::string(parsed->host()) : indexURL_;
}

// A variable that is set but empty counts as unset and gives the default index.
std::shared_ptr<DockerHubSearchProvider> DockerHubSearchProvider::fromEnvironment() {
  const char* url = std::getenv(indexURLVariable);
  return std::make_shared<DockerHubSearchProvider>(url && *url ? std::string(url) : std::string(defaultIndexURL));
}

std::string DockerHubSearchProvider::searchURL(const std::string& term, std::int64_t limit) const {
  boost::urls::url url(indexURL_ + "/v1/search");
  // Appending through params percent-encodes the term, so a search for "a&b" stays one value and
  // cannot add a parameter of its own.
  url.params().append({"q", term});
  url.params().append({"n", std::to_string(limit)});
  return std::string(url.buffer());
}

// Whatever the decoder throws becomes one 500 naming the host, so parser details do not reach the
// client.
std::vector<DockerHubSearchResult> DockerHubSearchProvider::decode(const std::string& body) const {
  try {
    return Models::decode<DockerHubSearchResponse>(body).results;
  } catch (const std::exception&) {
    throw Http::HttpError(500, "registry search failed: unexpected response from " + host_);
  }
}

Http::awaitable<std::vector<DockerHubSearchResult>> DockerHubSearchProvider::search(std::string term, std::int64_t limit) {
  auto url = searchURL(term, limit);
  // Named, not a temporary: GCC 12 destroys closure temporaries of a co_await expression twice.
  auto exchangeOnce = [url] { return get(url); };
  // get blocks for up to the curl timeout, so it is handed to offload instead of being called
  // directly in the coroutine.
  auto exchange = co_await image_service::offload(exchangeOnce);
  if (exchange.transportError) throw Http::HttpError(500, "cannot reach " + host_ + ": " + *exchange.transportError);
  if (exchange.status < 200 || exchange.status > 299)
    throw Http::HttpError(500, "registry search failed: " + host_ + " answered HTTP " + std::to_string(exchange.status));
  co_return decode(exchange.body);
}

// Only text before the first slash can name a registry, and only if it has a dot or colon or is
// "localhost". So "localhost/app" gives "localhost", while "library/nginx" and the slashless
// "my.app" give nothing and are searched as plain terms.
std::optional<std::string> ImageSearchRoute::registryQualifier(std::string_view term) {
  auto slash = term.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto first = term.substr(0, slash);
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return std::string(first);
  return std::nullopt;
}

// Text that is not wholly a number, or that overflows, counts as no limit: "10x" ends up as the
// default 25, whereas "0" parses and is refused by validatedLimit.
std::optional<std::int64_t> ImageSearchRoute::limitValue(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars does not accept a leading plus sign.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t ImageSearchRoute::validatedLimit(std::optional<std::int64_t> limit) {
  if (!limit) return 25;
  if (*limit < 1 || *limit > 100)
    throw Http::HttpError(400, "limit " + std::to_string(*limit) + " is outside the range of [1, 100]");
  return *limit;
}

// Takes each filter as an array of strings or as an object of booleans, where only names flagged
// true count: {"stars":{"10":true,"5":false}} gives stars the single value "10". Unknown keys and
// other shapes fail with 400. An empty array is stored as an empty list, which the readers below
// treat like an absent filter.
ImageSearchRoute::Filters ImageSearchRoute::parseFilters(const std::optional<std::string>& text) {
  Filters filters;
  if (!text || text->empty()) return filters;
  auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw Http::HttpError(400, "invalid filters: " + *text);
  for (const auto& [key, value] : parsed.items()) {
    if (key != "is-official" && key != "is-automated" && key != "stars")
      throw Http::HttpError(400, "invalid filter '" + key + "'");
    std::vector<std::string> values;
    bool valid = value.is_array() || value.is_object();
    if (value.is_array()) {
      for (const auto& element : value) {
        if (!element.is_string()) valid = false;
        else values.push_back(element.get<std::string>());
      }
    } else if (value.is_object()) {
      for (const auto& [name, flag] : value.items()) {
        if (!flag.is_boolean()) valid = false;
        else if (flag.get<bool>()) values.push_back(name);
      }
      // ordered_json keeps the client's key order; sorting makes the value named in a later error
      // independent of it.
      std::sort(values.begin(), values.end());
    }
    if (!valid) throw Http::HttpError(400, "invalid filter value for '" + key + "'");
    filters[key] = std::move(values);
  }
  return filters;
}

// Several spellings of one answer may be combined, so "1" with "true" gives true, but a mix of
// true and false is refused. No values means no filter.
std::optional<bool> ImageSearchRoute::boolValue(const Filters& filters, const std::string& key) {
  auto found = filters.find(key);
  if (found == filters.end() || found->second.empty()) return std::nullopt;
  bool sawTrue = false, sawFalse = false;
  for (const auto& text : found->second) {
    bool value = false;
    if (!boolWord(text, value))
      throw Http::HttpError(400, "invalid filter '" + key + "=" + text + "': must be true or false");
    (value ? sawTrue : sawFalse) = true;
  }
  if (sawTrue && sawFalse) throw Http::HttpError(400, "invalid filter '" + key + "': conflicting values");
  return sawTrue;
}

// The largest of several values wins, since it satisfies the others too: "3" and "10" give 10.
std::optional<std::int64_t> ImageSearchRoute::minStarsValue(const Filters& filters) {
  auto found = filters.find("stars");
  if (found == filters.end() || found->second.empty()) return std::nullopt;
  std::optional<std::int64_t> best;
  for (const auto& text : found->second) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digit check refuses a second sign, as in "+-5", which from_chars would read as a
    // negative number. Overflow shows up in ec, and a minus sign passes only in front of zero.
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
              ec == std::errc() && end == digits.data() + digits.size() && (!negative || value == 0);
    if (!ok) throw Http::HttpError(400, "invalid filter 'stars=" + text + "': must be a non-negative integer");
    best = std::max(best.value_or(0), value);
  }
  return best;
}

std::vector<RESTImageSearchResult> ImageSearchRoute::apply(const Filters& filters,
                                                           std::vector<RESTImageSearchResult> results) {
  // Read before the loop, so a bad filter value fails with 400 even when the search found nothing.
  auto official = boolValue(filters, "is-official");
  auto automated = boolValue(filters, "is-automated");
  auto stars = minStarsValue(filters);
  std::vector<RESTImageSearchResult> kept;
  for (auto& r : results) {
    if (official && r.is_official != *official) continue;
    if (automated && r.is_automated != *automated) continue;
    if (stars && r.star_count < *stars) continue;
    kept.push_back(std::move(r));
  }
  return kept;
}

// Fields the index left out become 0, false or empty text, and apply filters on those defaults: an
// entry without a star count fails a minimum of 1. The initialisers are positional and must follow
// the member order of RESTImageSearchResult.
RESTImageSearchResult ImageSearchRoute::entry(const DockerHubSearchResult& result) {
  return RESTImageSearchResult{result.star_count.value_or(0), result.is_official.value_or(false), result.name,
                               result.is_automated.value_or(false), result.description.value_or("")};
}

RouteHandler ImageSearchRoute::handler(std::shared_ptr<ImageSearchProviding> searchProvider) {
  return [searchProvider](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto term = request.query("term");
    if (!term || term->empty()) throw Http::HttpError(400, "term is required");
    if (auto qualifier = registryQualifier(*term))
      throw Http::HttpError(400, "searching registries other than Docker Hub is not supported (term references '" +
                                     *qualifier + "')");
    auto limit = validatedLimit(limitValue(request.query("limit")));
    auto filters = parseFilters(request.query("filters"));
    auto found = co_await searchProvider->search(*term, limit);
    std::vector<RESTImageSearchResult> results;
    results.reserve(found.size());
    for (const auto& r : found) results.push_back(entry(r));
    // Filtering works on the entries already fetched under the limit, so a filtered search with
    // limit 25 can answer with fewer than 25 entries.
    co_return Http::Response::jsonText(200, Models::encode(apply(filters, std::move(results))));
  };
}

}  // namespace keelbridge
