#pragma once
// GET /images/search?term=&limit=&filters=: searches the public registry's index (other
// registries are refused with 400) through a search provider, then filters by "is-official",
// "is-automated" and "stars" and answers the results in the service's order. Fails 400 for a
// missing term, a limit outside 1 to 100 or bad filters, 500 when the search service cannot be
// reached, answers outside 2xx or sends what does not decode.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Http/Request.hpp"
#include "Http/Response.hpp"
#include "Models/Codec.hpp"
#include "Utilities/Server/RegexRouter.hpp"

namespace keelbridge {

// One result as the search service sends it.
struct DockerHubSearchResult {
  std::optional<std::int64_t> star_count;
  std::optional<bool> is_official;
  std::string name;
  std::optional<bool> is_automated;
  std::optional<std::string> description;

  bool operator==(const DockerHubSearchResult&) const = default;
  static constexpr auto fields = std::tuple{
      Models::optional("star_count", &DockerHubSearchResult::star_count),
      Models::optional("is_official", &DockerHubSearchResult::is_official),
      Models::required("name", &DockerHubSearchResult::name),
      Models::optional("is_automated", &DockerHubSearchResult::is_automated),
      Models::optional("description", &DockerHubSearchResult::description),
  };
};

struct DockerHubSearchResponse {
  std::vector<DockerHubSearchResult> results;
  static constexpr auto fields = std::tuple{Models::required("results", &DockerHubSearchResponse::results)};
};

// One entry of the answer; every key always written.
struct RESTImageSearchResult {
  std::int64_t star_count = 0;
  bool is_official = false;
  std::string name;
  bool is_automated = false;
  std::string description;

  bool operator==(const RESTImageSearchResult&) const = default;
  static constexpr auto fields = std::tuple{
      Models::required("star_count", &RESTImageSearchResult::star_count),
      Models::required("is_official", &RESTImageSearchResult::is_official),
      Models::required("name", &RESTImageSearchResult::name),
      Models::required("is_automated", &RESTImageSearchResult::is_automated),
      Models::required("description", &RESTImageSearchResult::description),
  };
};

// The outbound search; failures are HttpErrors with the status and reason to answer.
class ImageSearchProviding {
 public:
  virtual ~ImageSearchProviding() = default;
  virtual Http::awaitable<std::vector<DockerHubSearchResult>> search(std::string term, std::int64_t limit) = 0;
};

// GET <index>/v1/search?q=<term>&n=<limit> with a 15 s time-out, over the blocking pool.
class DockerHubSearchProvider final : public ImageSearchProviding {
 public:
  static constexpr std::string_view defaultIndexURL = "https://index.docker.io";
  // Variable that points the provider at another index (tests use a loopback server).
  static constexpr const char* indexURLVariable = "KEELBRIDGE_SEARCH_INDEX_URL";

  explicit DockerHubSearchProvider(std::string indexURL = std::string(defaultIndexURL));
  // The index named by the environment, else the public one.
  static std::shared_ptr<DockerHubSearchProvider> fromEnvironment();

  std::string searchURL(const std::string& term, std::int64_t limit) const;
  // The host name used in messages.
  const std::string& host() const { return host_; }
  // Decodes a 2xx body; HttpError 500 "registry search failed: unexpected response from <host>".
  std::vector<DockerHubSearchResult> decode(const std::string& body) const;

  Http::awaitable<std::vector<DockerHubSearchResult>> search(std::string term, std::int64_t limit) override;

 private:
  std::string indexURL_;
  std::string host_;
};

struct ImageSearchRoute {
  using Filters = std::map<std::string, std::vector<std::string>>;

  static std::optional<std::string> registryQualifier(std::string_view term);
  // 25 when absent; HttpError 400 outside 1 to 100.
  static std::int64_t validatedLimit(std::optional<std::int64_t> limit);
  // The limit query value as an integer; none when it is absent or not an integer.
  static std::optional<std::int64_t> limitValue(const std::optional<std::string>& text);
  static Filters parseFilters(const std::optional<std::string>& text);
  static std::optional<bool> boolValue(const Filters& filters, const std::string& key);
  static std::optional<std::int64_t> minStarsValue(const Filters& filters);
  static std::vector<RESTImageSearchResult> apply(const Filters& filters, std::vector<RESTImageSearchResult> results);
  static RESTImageSearchResult entry(const DockerHubSearchResult& result);

  static RouteHandler handler(std::shared_ptr<ImageSearchProviding> searchProvider);
};

}  // namespace keelbridge
