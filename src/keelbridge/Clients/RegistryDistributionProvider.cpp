/*
 * Resolves an image reference against its registry and reports the descriptor found there with the
 * platforms behind it. inspect normalises the reference, picks credentials, has registryClient
 * build a client for the resolved domain and packs the registry calls into one job for
 * image_service::offload. platforms runs inside that job because it fetches through the same
 * client. References and hosts that cannot be used end in a 400 before the job is handed over, so
 * no registry is contacted for them.
 */
#include "Clients/RegistryDistributionProvider.hpp"

#include "Clients/ClientImageServiceInternal.hpp"
#include "Http/HttpError.hpp"
#include "Utilities/Bridge/RegistryScheme.hpp"

#include <hostservice/keychain/Keychain.hpp>
#include <hostservice/oci/Reference.hpp>

#include <boost/url/parse.hpp>

namespace keelbridge {

namespace {

using hostservice::registry::BasicAuthentication;
using Platform = Models::RESTDistributionInspect::RESTPlatform;

// Any exception becomes an empty result, whether the entry is absent or the store cannot be read,
// so inspect carries on without stored credentials.
std::optional<BasicAuthentication> storedCredentials(const std::filesystem::path& dataDirectory,
                                                     const std::string& host) {
  try {
    auto found = hostservice::keychain::Keychain::inDataDirectory(dataDirectory).get(host);
    return BasicAuthentication{found.username, found.password};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

RegistryDistributionProvider::RegistryDistributionProvider(
    std::shared_ptr<const hostservice::SystemConfiguration> containerSystemConfig, std::filesystem::path dataDirectory)
    : containerSystemConfig_(std::move(containerSystemConfig)), dataDirectory_(std::move(dataDirectory)) {}

std::unique_ptr<hostservice::registry::RegistryClient> RegistryDistributionProvider::registryClient(
    const std::string& server, std::optional<BasicAuthentication> authentication) const {
  auto scheme = RegistryScheme::scheme(server, containerSystemConfig_->dns.domain);
  // This must stay a named local for as long as `url` is used; parsing a temporary would leave the
  // view dangling.
  const std::string text = std::string(hostservice::registrySchemeName(scheme)) + "://" + server;
  auto url = boost::urls::parse_uri(text);  // a view of `text`
  if (!url || url->encoded_host().empty()) throw Http::HttpError(400, "invalid registry host: " + server);
  hostservice::registry::ClientOptions options;
  options.host = std::string(url->encoded_host());
  options.scheme = scheme == hostservice::RegistrySchemeKind::http ? hostservice::registry::Scheme::http
                                                                  : hostservice::registry::Scheme::https;
  // A port that passes the URL grammar may still yield no number; that ends in a 400 instead of a
  // connection to the scheme's default port.
  if (url->has_port()) {
    auto port = RegistryScheme::port(server);
    if (!port) throw Http::HttpError(400, "invalid registry host: " + server);
    options.port = port;
  }
  options.authentication = std::move(authentication);
  return std::make_unique<hostservice::registry::RegistryClient>(std::move(options));
}

std::vector<Platform> RegistryDistributionProvider::platforms(const hostservice::oci::Descriptor& descriptor,
                                                              const std::string& name,
                                                              hostservice::registry::RegistryClient& client) {
  std::vector<Platform> out;
  const auto& type = descriptor.mediaType;
  if (type == "application/vnd.oci.image.index.v1+json" ||
      type == "application/vnd.docker.distribution.manifest.list.v2+json") {
    auto index = client.fetchIndex(name, descriptor);
    for (const auto& entry : index.manifests) {
      // Build tools list attestation manifests in an index under an unknown OS and architecture;
      // those are not images a client could run.
      if (!entry.platform || entry.platform->os == "unknown" || entry.platform->architecture == "unknown") continue;
      out.push_back({entry.platform->architecture, entry.platform->os, entry.platform->variant});
    }
  } else if (type == "application/vnd.oci.image.manifest.v1+json" ||
             type == "application/vnd.docker.distribution.manifest.v2+json") {
    // A single-image manifest does not state its platform itself, so a second fetch reads it from
    // the configuration it points to.
    auto manifest = client.fetchManifest(name, descriptor);
    auto config = client.fetchConfig(name, manifest.config);
    out.push_back({config.architecture, config.os, config.variant});
  }
  return out;
}

boost::asio::awaitable<Models::RESTDistributionInspect> RegistryDistributionProvider::inspect(
    std::string reference, std::optional<BasicAuthentication> authentication) {
  std::optional<hostservice::oci::Reference> parsed;
  try {
    // Failures of normalising and of parsing both leave `parsed` empty, which the domain check
    // below turns into one 400.
    parsed = hostservice::oci::Reference::parse(
        hostservice::oci::Reference::normalizeText(reference, containerSystemConfig_->registry.domain));
    parsed->normalize(containerSystemConfig_->registry.domain);
  } catch (const std::exception&) {
    parsed.reset();
  }
  auto domain = parsed ? parsed->resolvedDomain() : std::nullopt;
  if (!domain) throw Http::HttpError(400, "invalid reference: " + reference);

  // Credentials given by the caller win. Otherwise the store is asked for the resolved domain,
  // then for the domain as the reference holds it, in case the entry was saved under that name.
  if (!authentication) authentication = storedCredentials(dataDirectory_, *domain);
  if (!authentication && parsed->domain()) authentication = storedCredentials(dataDirectory_, *parsed->domain());
  auto client = registryClient(*domain, std::move(authentication));
  // A digest wins over a tag, so "app:1.2@sha256:..." resolves by digest; with neither, "latest"
  // is used.
  std::string tag = parsed->digest() ? *parsed->digest() : parsed->tag().value_or("latest");
  // The job owns the client and its own copies of path and tag, so it uses no locals of this
  // coroutine from another thread. The shared_ptr also keeps the closure copyable, which a
  // unique_ptr would not.
  auto work = [client = std::shared_ptr(std::move(client)), path = parsed->path(), tag]() {
    Models::RESTDistributionInspect answer;
    auto descriptor = client->resolve(path, tag);
    answer.Descriptor = {descriptor.mediaType, descriptor.digest, descriptor.size};
    answer.Platforms = platforms(descriptor, path, *client);
    return answer;
  };
  co_return co_await image_service::offload(std::move(work));
}

}  // namespace keelbridge
