/*
 * Accepts an image build over HTTP and streams its progress as JSON lines. The handler checks the
 * builder, then spools and unpacks the request body into a build directory, so failures up to
 * there still get an HTTP error status. After that a detached task runs runBuild, which wraps
 * performBuild, reports its failure as a line of the stream and removes the directories. Output
 * passes through a bounded channel from the task to the response body, and blocking file work goes
 * to a small thread pool.
 */
#include "Routes/Images/BuildRoute.hpp"
#include "Routes/RequestBodySpool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hostservice/Builder.hpp>
#include <hostservice/Error.hpp>
#include <hostservice/oci/Reference.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Clients/ClientServiceSupport.hpp"
#include "Http/HttpError.hpp"
#include "Routes/Images/ImageCatalogSupport.hpp"
#include "Utilities/Bridge/ArchiveUtility.hpp"
#include "Utilities/Bridge/BuildContextUtility.hpp"
#include "Utilities/Server/FormQueryDecoding.hpp"
#include "Utilities/Images/ImageIndexEntries.hpp"

namespace keelbridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using hostservice::ErrorCode;
using hostservice::HostError;

namespace {

// Blocking file work of all builds shares these two threads, which keeps it off the threads that
// run the coroutines. A third job waits until one of the two is free.
asio::thread_pool& buildPool() {
  static asio::thread_pool pool(2);
  return pool;
}

void removeQuietly(const fs::path& path) {
  // With the error_code overload a missing path or a failed deletion raises no exception, so a
  // cleanup cannot replace the error that led to it.
  std::error_code ec;
  fs::remove_all(path, ec);
}

Http::awaitable<void> removeOnPool(fs::path path) {
  auto removal = [path] {
    removeQuietly(path);
    return 0;
  };
  co_await runOnPool(buildPool(), removal);
}

// The bridge's own folder of each build (its context as it arrives, its result), beside the
// builder's share, where the builder cannot write.
fs::path ownBuildDirectory(const fs::path& builderDirectory, const std::string& name) {
  // For a builder directory "/data/builder" and the name "abc" this gives
  // "/data/keelbridge-builds/abc".
  return builderDirectory.parent_path() / "keelbridge-builds" / name;
}

// Errors are swallowed because runBuild calls this after every build, also one that failed before
// its context reached the share.
Http::awaitable<void> removeFromShareOnPool(fs::path builderDirectory, std::string name) {
  auto removal = [builderDirectory, name] {
    try {
      hostservice::removeFromShare(builderDirectory, name);
    } catch (const std::exception&) {
    }
    return 0;
  };
  co_await runOnPool(buildPool(), removal);
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The JSON text of one line, none when it cannot be written (text that is not UTF-8).
std::optional<std::string> lineText(const BuildRoute::Line& line) {
  try {
    return line.dump() + "\n";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void emit(const BuildRoute::Send& send, const BuildRoute::Line& line) {
  // A line that cannot be written as JSON is left out, and the build goes on.
  if (auto text = lineText(line)) send(std::move(*text));
}

BuildRoute::Line streamLine(const std::string& text) { return BuildRoute::Line{{"stream", text + "\n"}}; }

// An unresolved name, a file that cannot be opened and a read error all give nothing, and
// performBuild reports each of them as a Dockerfile that does not exist.
std::optional<std::string> readDockerfile(const fs::path& contextDir, const std::string& name) {
  auto path = BuildContextUtility::resolveDockerfile(contextDir, name);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The platforms an image's index names, attestation entries left out.
Http::awaitable<std::vector<hostservice::Platform>> imagePlatforms(hostservice::ImageClient& images,
                                                                   hostservice::ImageRecord image) {
  auto index = co_await images.index(image);
  std::vector<hostservice::Platform> platforms;
  // An index without "manifests" counts as an empty list, so such an image simply has no platform
  // to unpack.
  for (const auto& entry : index.value("manifests", nlohmann::json::array())) {
    if (!entry.contains("platform") || ImageIndexEntries::isAttestation(entry)) continue;
    platforms.push_back(entry["platform"].get<hostservice::Platform>());
  }
  co_return platforms;
}

}  // namespace

RESTBuildQuery RESTBuildQuery::decode(const Http::Request& request) {
  using namespace FormQueryDecoding;
  RESTBuildQuery q;
  q.dockerfile = text(request, "dockerfile");
  q.t = text(request, "t");
  q.extrahosts = text(request, "extrahosts");
  q.remote = text(request, "remote");
  q.q = strictBoolean(request, "q");
  q.nocache = strictBoolean(request, "nocache");
  q.cachefrom = text(request, "cachefrom");
  // Kept as text because pullFlag accepts more words than a boolean, such as "yes" and "on".
  q.pull = text(request, "pull");
  q.rm = strictBoolean(request, "rm");
  q.forcerm = strictBoolean(request, "forcerm");
  q.memory = integer(request, "memory");
  q.memswap = integer(request, "memswap");
  q.cpushares = integer(request, "cpushares");
  q.cpusetcpus = text(request, "cpusetcpus");
  q.cpuperiod = integer(request, "cpuperiod");
  q.cpuquota = integer(request, "cpuquota");
  q.buildargs = text(request, "buildargs");
  q.shmsize = integer(request, "shmsize");
  q.squash = strictBoolean(request, "squash");
  q.labels = text(request, "labels");
  q.networkmode = text(request, "networkmode");
  q.platform = text(request, "platform");
  q.target = text(request, "target");
  q.outputs = text(request, "outputs");
  q.version = text(request, "version");
  return q;
}

// Replaces absent parameters with defaults. The handler must still fill in systemConfig,
// buildDirectory and contextDir, which do not come from the query.
BuildInputs BuildInputs::from(const RESTBuildQuery& query) {
  BuildInputs inputs;
  inputs.dockerfile = query.dockerfile.value_or("Dockerfile");
  inputs.tag = query.t;
  inputs.quiet = query.q.value_or(false);
  inputs.noCache = query.nocache.value_or(false);
  inputs.pull = BuildRoute::pullFlag(query.pull);
  inputs.platform = query.platform.value_or("");
  inputs.target = query.target.value_or("");
  inputs.memory = query.memory.value_or(0);
  // A build argument without a value leaves only itself out.
  inputs.buildArgs = BuildContextUtility::keyValueEntries(query.buildargs, true);
  inputs.labels = BuildContextUtility::keyValueEntries(query.labels, false);
  return inputs;
}

bool BuildRoute::pullFlag(const std::optional<std::string>& text) {
  if (!text) return false;
  auto value = lower(*text);
  // Any other text, "0" and the empty string included, means false and raises no error. Case does
  // not matter, so "TRUE" counts as true.
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

Http::awaitable<std::int64_t> BuildRoute::receiveBuildContext(Http::Request& request, fs::path archive,
                                                              std::shared_ptr<spdlog::logger> logger) {
  std::uint64_t count = 0;
  std::optional<std::string> failure;
  try {
    BodySpoolLimit unlimited;
    count = co_await spoolBodyToFile(request, archive, buildPool(), std::move(unlimited));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The failure is carried out of the catch block because C++ does not allow co_await inside a
  // handler, and the deletion has to be awaited. The same pattern recurs in the functions below.
  if (failure) {
    auto discard = [archive] {
      std::error_code ec;
      fs::remove(archive, ec);
      return 0;
    };
    co_await runOnPool(buildPool(), discard);
    logger->error("Failed to stream body to tar file: {}", *failure);
    throw Http::HttpError(400, "Failed to process request body: " + *failure);
  }
  co_return static_cast<std::int64_t>(count);
}

// Returns the unpacked context's path, or removes the whole build directory and rethrows. The
// caller therefore has nothing to clean up after an exception, but owns the directory after a
// success.
Http::awaitable<std::string> BuildRoute::prepareBuildContext(Http::Request& request, fs::path buildDirectory,
                                                             std::shared_ptr<spdlog::logger> logger) {
  auto archive = buildDirectory / "context.tar";
  auto contextDir = buildDirectory / "context";
  std::exception_ptr failure;
  try {
    auto makeBuildDirectory = [buildDirectory] { return fs::create_directories(buildDirectory); };
    co_await runOnPool(buildPool(), makeBuildDirectory);
    auto count = co_await receiveBuildContext(request, archive, logger);
    // An empty body is not an error here: the build gets an empty context directory, and a missing
    // Dockerfile is reported later by performBuild.
    if (count == 0) {
      logger->warn("No data received in request body");
      auto makeEmptyContext = [contextDir] { return fs::create_directories(contextDir); };
      co_await runOnPool(buildPool(), makeEmptyContext);
      co_return contextDir.string();
    }
    std::error_code ec;
    // The size is read back from the disk, since the received count alone does not prove that the
    // archive is there.
    auto size = fs::file_size(archive, ec);
    if (ec || size < 1) {
      logger->error("Tar file is missing or empty after writing {} bytes", count);
      throw Http::HttpError(400, "Failed to write tar archive to disk");
    }
    auto terminate = [archive] {
      BuildContextUtility::appendTarTerminator(archive);
      return 0;
    };
    co_await runOnPool(buildPool(), terminate);
    auto makeContextDirectory = [contextDir] { return fs::create_directories(contextDir); };
    co_await runOnPool(buildPool(), makeContextDirectory);
    std::optional<std::string> extraction;
    try {
      auto extract = [archive, contextDir] {
        ArchiveUtility::extract(archive, contextDir);
        return 0;
      };
      co_await runOnPool(buildPool(), extract);
    } catch (const std::exception& e) {
      extraction = e.what();
    }
    if (extraction) {
      logger->error("Tar extraction failed: {}", *extraction);
      // Thrown inside the outer try block, so the build directory is removed before this 400
      // reaches the caller.
      throw Http::HttpError(400, "Failed to extract tar archive: " + *extraction);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await removeOnPool(buildDirectory);
    // Rethrowing the stored pointer keeps the exception's type, so an HttpError keeps its status.
    std::rethrow_exception(failure);
  }
  co_return contextDir.string();
}

std::vector<BuildRoute::Line> BuildRoute::completionEvents(const std::optional<std::string>& imageID,
                                                           const std::optional<std::string>& tag, bool quiet) {
  std::vector<Line> events;
  if (quiet) {
    if (imageID) events.push_back(Line{{"stream", *imageID + "\n"}});
    return events;
  }
  if (imageID) {
    events.push_back(Line{{"aux", {{"ID", *imageID}}}});
    // Skips the 7 characters of "sha256:" and shows the next 12, so "sha256:0123456789abcdef"
    // gives "0123456789ab". The min keeps substr from throwing when the ID is shorter than 7
    // characters.
    events.push_back(streamLine("Successfully built " + imageID->substr(std::min<std::size_t>(7, imageID->size()), 12)));
  }
  if (tag) events.push_back(streamLine("Successfully tagged " + *tag));
  return events;
}

std::string BuildRoute::errorMessage(const std::exception_ptr& error) { return exceptionText(error); }

// Always yields a line: when the message is not valid UTF-8 a fixed text takes its place, so the
// client still learns that the build failed.
std::string BuildRoute::errorLine(const std::string& message) {
  Line line{{"errorDetail", {{"message", message}}}, {"error", message}};
  if (auto text = lineText(line)) return *text;
  return R"({"errorDetail":{"message":"Build failed"},"error":"Build failed"})"
         "\n";
}

// Carries out one build from the unpacked context to the loaded image and throws on any failure.
// It removes only its export directory; the build directory and the shared context are left to
// runBuild.
Http::awaitable<void> BuildRoute::performBuild(BuildInputs inputs, std::shared_ptr<ClientBuilderProtocol> builderClient,
                                               std::shared_ptr<hostservice::ClientFactory> clients,
                                               fs::path builderDirectory, Send send,
                                               std::shared_ptr<spdlog::logger> logger) {
  auto step = [&](const std::string& text) {
    // Quiet mode silences the progress lines only. The image ID comes from completionEvents and
    // errors from runBuild, and neither goes through step.
    if (!inputs.quiet) emit(send, streamLine(text));
  };
  step("Step 1/1 : Starting build for " + inputs.tag.value_or("<none>"));
  step(" ---> Connecting to build daemon");
  auto client = co_await builderClient->connect(connectTimeout, connectRetry, *logger);
  step(" ---> Successfully connected to builder");
  step(" ---> Reading Dockerfile");
  auto dockerfilePath = fs::path(inputs.contextDir) / inputs.dockerfile;
  logger->info("Reading Dockerfile at path: {}", dockerfilePath.string());
  auto contextDir = fs::path(inputs.contextDir);
  auto name = inputs.dockerfile;
  // The Dockerfile has to be read before the context is moved into the share, because this path
  // points to its old place.
  auto read = [contextDir, name] { return readDockerfile(contextDir, name); };
  auto dockerfile = co_await runOnPool(buildPool(), read);
  if (!dockerfile)
    throw HostError(ErrorCode::invalidArgument, "Dockerfile does not exist at path: " + dockerfilePath.string());
  step(" ---> Setting up build environment");
  // The builder reads the context through its share once it is whole there.
  const auto sharedName = inputs.buildDirectory.filename().string();
  auto shareContext = [builderDirectory, contextDir, sharedName] {
    hostservice::moveIntoShare(builderDirectory, contextDir, sharedName);
    return 0;
  };
  co_await runOnPool(buildPool(), shareContext);

  auto buildID = BuildContextUtility::newUUID();
  auto exportDir = ownBuildDirectory(builderDirectory, buildID);
  std::exception_ptr failure;
  try {
    auto makeExportDirectory = [exportDir] { return fs::create_directories(exportDir); };
    co_await runOnPool(buildPool(), makeExportDirectory);
    // An untagged build also gets a name, made unique by the build ID, because that is how its
    // image is recognized among the loaded ones. Normalizing makes the text comparable with
    // image.reference.
    auto buildName = hostservice::oci::Reference::normalizeText(
        inputs.tag ? *inputs.tag : "keelbridge-untagged-build:" + lower(buildID));
    auto exportSpec = hostservice::BuildExport::parse("type=oci");
    // From here on the destination is set, which the later lookup of the archive relies on when it
    // dereferences it.
    if (!exportSpec.destination) exportSpec.destination = exportDir / "out.tar";
    auto platform = inputs.platform.empty() ? hostservice::Platform::current() : hostservice::Platform::parse(inputs.platform);

    auto images = clients->images();
    hostservice::BuildRequest request;
    request.buildId = buildID;
    request.contentStore = images;
    request.host = clients->raw();
    request.buildArgs = inputs.buildArgs;
    request.share = builderDirectory;
    request.contextDir = builderDirectory / sharedName;
    request.dockerfile = std::move(*dockerfile);
    request.labels = inputs.labels;
    request.noCache = inputs.noCache;
    request.platforms = {platform};
    request.tags = {buildName};
    request.target = inputs.target;
    request.exports = {exportSpec};
    request.pull = inputs.pull;
    if (inputs.systemConfig) request.configuration = *inputs.systemConfig;
    // The result leaves out the blobs the store holds (its base images' layers): none of them
    // goes until the result is loaded and names them. A daemon of an older version keeps none.
    hostservice::UniqueFd keepingContent;
    try {
      keepingContent = co_await images->keepContent();
    } catch (const HostError& e) {
      // Only a store without this feature is tolerated; any other error fails the build. The
      // descriptor stays open to the end of the enclosing try block, past the loading and
      // unpacking.
      if (e.code() != ErrorCode::unsupported) throw;
      logger->warn("BuildRoute: the image store cannot keep its content during the build: {}", e.message());
    }
    step(" ---> Starting build process");
    std::function<void(const std::string&)> builderOutput = [logger](const std::string& line) {
      logger->debug("builder: {}", line);
    };
    co_await client->build(std::move(request), builderOutput);
    client.reset();  // the builder connection closes here
    step(" ---> Build process completed");
    step(" ---> Build completed, processing image");

    auto archive = *exportSpec.destination;
    // Gives nothing when the archive exists. Otherwise the text is for the log: the names found,
    // such as "a.tar, b.json", or "!" followed by the reason why the directory could not be
    // listed.
    auto findArchive = [archive, exportDir]() -> std::optional<std::string> {
      std::error_code ec;
      if (fs::exists(archive, ec)) return std::nullopt;
      std::string names;
      for (const auto& entry : fs::directory_iterator(exportDir, ec)) names += (names.empty() ? "" : ", ") + entry.path().filename().string();
      return ec ? "!" + ec.message() : names;
    };
    auto listing = co_await runOnPool(buildPool(), findArchive);
    if (listing) {
      logger->error("Output image not found at expected path: {}", archive.string());
      if (listing->starts_with("!")) logger->error("Could not list contents of export directory: {}", listing->substr(1));
      else logger->error("Contents of export directory {}: {}", exportDir.string(), *listing);
      throw HostError(ErrorCode::unknown, "Build completed but no output image found at " + archive.string());
    }
    step(" ---> Loading built image");
    auto loaded = co_await images->load(archive);
    // The temporary name is replaced by one made from the image's digest. Tagging comes before
    // removal so that the image keeps a reference throughout, and the record in the list is
    // replaced so that the steps below use the name that remains.
    if (!inputs.tag) {
      for (auto& image : loaded) {
        if (image.reference != buildName) continue;
        std::string unnamed = std::string(hostservice::oci::kUnnamedPrefix) + image.digest();
        image = co_await images->tag(buildName, unnamed);
        co_await images->remove(buildName, false);
        break;
      }
    }
    std::optional<std::string> imageID;
    if (!loaded.empty()) {
      for (const auto& image : loaded) {
        step(" ---> Unpacking image layers");
        auto platforms = co_await imagePlatforms(*images, image);
        for (const auto& p : platforms) co_await images->unpack(image, p);
      }
      // The first loaded image stands for the result unless a tag was asked for and one of the
      // images bears it.
      auto primary = loaded.front();
      if (inputs.tag)
        for (const auto& image : loaded)
          if (image.reference == buildName) {
            primary = image;
            break;
          }
      try {
        auto manifest = co_await images->manifest(primary, platform);
        // The image ID is the digest of the configuration named in the manifest for the built
        // platform, not the digest of the image itself. If it cannot be read the build still
        // succeeds, as the image is already loaded, and the ID is left out of the final lines.
        imageID = manifest.at("config").at("digest").get<std::string>();
      } catch (const std::exception&) {
        imageID.reset();
      }
    }
    std::optional<std::string> completionTag;
    if (inputs.tag) completionTag = buildName;
    if (!imageID) logger->warn("BuildRoute: could not determine the image ID of {}", completionTag.value_or("untagged build"));
    for (const auto& line : completionEvents(imageID, completionTag, inputs.quiet)) emit(send, line);
  } catch (...) {
    failure = std::current_exception();
  }
  // The export directory holds the result archive.
  co_await removeOnPool(exportDir);
  if (failure) std::rethrow_exception(failure);
}

Http::awaitable<void> BuildRoute::runBuild(BuildInputs inputs, std::shared_ptr<ClientBuilderProtocol> builderClient,
                                           std::shared_ptr<hostservice::ClientFactory> clients,
                                           fs::path builderDirectory, Send send, std::shared_ptr<spdlog::logger> logger) {
  // Both paths are copied first because the call below moves their sources away, and the cleanup
  // needs them afterwards.
  auto buildDirectory = inputs.buildDirectory;
  auto share = builderDirectory;
  std::exception_ptr failure;
  try {
    co_await performBuild(std::move(inputs), std::move(builderClient), std::move(clients), std::move(builderDirectory),
                          send, logger);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto message = errorMessage(failure);
    logger->error("Build failed: {}", message);
    // The response has already been given status 200, so a failure can only be told as a line in
    // the stream. It is sent in quiet mode too.
    send(errorLine(message));
  }
  // The context may lie in the share by now, while the received archive is still in the build
  // directory, so both places are cleared whatever the outcome.
  co_await removeFromShareOnPool(share, buildDirectory.filename().string());
  co_await removeOnPool(buildDirectory);
}

RouteHandler BuildRoute::handler(std::shared_ptr<ClientBuilderProtocol> builderClient,
                                 std::shared_ptr<hostservice::ClientFactory> clients,
                                 std::shared_ptr<const hostservice::SystemConfiguration> systemConfig) {
  return [builderClient, clients, systemConfig](Http::Request& request) -> Http::awaitable<Http::Response> {
    auto logger = request.hasApplication() ? request.logger() : spdlog::default_logger();
    auto query = RESTBuildQuery::decode(request);
    auto inputs = BuildInputs::from(query);
    inputs.systemConfig = systemConfig;
    std::optional<std::string> unreachable;
    try {
      // The builder is checked before the body is read, so an unreachable one is answered with 503
      // without first receiving and unpacking a possibly large context.
      co_await builderClient->ensureReachable(reachableTimeout, reachableRetry, *logger);
    } catch (const std::exception& e) {
      unreachable = e.what();
    }
    if (unreachable) throw Http::HttpError(503, "BuildKit builder is not running or reachable: " + *unreachable);
    auto builderDirectory = ImageCatalogSupport::appSupportURL(request) / "builder";
    inputs.buildDirectory = ownBuildDirectory(builderDirectory, BuildContextUtility::newUUID());
    inputs.contextDir = co_await prepareBuildContext(request, inputs.buildDirectory, logger);

    // The build runs in a task of its own, which goes on when the client leaves; the body
    // writes what it hands over until the channel closes.
    Http::Response::StreamBody body = [inputs, builderClient, clients, builderDirectory,
                                       logger](Http::BodyWriter& writer) -> Http::awaitable<void> {
      using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
      auto executor = co_await asio::this_coro::executor;
      auto channel = std::make_shared<Channel>(executor, 4096);
      Send send = [channel, logger](std::string line) {
        // try_send does not wait, so a slow or departed client cannot hold up the build. Once 4096
        // lines are queued, further ones are dropped with a debug message.
        if (!channel->try_send(boost::system::error_code(), std::move(line)))
          logger->debug("BuildRoute: Write failed - the output queue is closed or full");
      };
      // The task captures copies and its own share of the channel, because the response body may
      // be gone before the build ends.
      auto task = [inputs, builderClient, clients, builderDirectory, send, channel, logger]() -> Http::awaitable<void> {
        co_await runBuild(inputs, builderClient, clients, builderDirectory, send, logger);
        // The end goes behind the last lines: closing the channel would drop the lines still
        // queued, the error line among them.
        if (!channel->try_send(asio::error::eof, std::string())) channel->close();
      };
      asio::co_spawn(executor, std::move(task), asio::detached);
      for (;;) {
        boost::system::error_code ec;
        auto line = co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        // The error is set by the end mark or by a closed channel; both mean that the build has
        // nothing more to say.
        if (ec) break;
        try {
          co_await writer.write(line);
        } catch (const std::exception& e) {
          // A failed write does not leave the loop: it goes on taking lines from the queue until
          // the build ends.
          logger->debug("BuildRoute: Write failed - {}", e.what());
        }
      }
    };
    co_return Http::Response::stream(200, std::move(body), "application/json");
  };
}

}  // namespace keelbridge
