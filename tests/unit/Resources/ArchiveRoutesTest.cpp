// The archive and export routes over the in-memory host and a recording archive service: query
// reading, the upload spool, failure statuses, headers and events.

#include "ResourceRoutesFixture.hpp"

#include "Clients/ClientContainerService.hpp"
#include "Routes/Containers/ContainerArchiveRoute.hpp"
#include "Routes/Containers/ContainerExportRoute.hpp"
#include "../Core/CollectedResponse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace keelbridge::resource_test {
namespace {

namespace fs = std::filesystem;
using ErrorKind = ClientArchiveError::Kind;

// Reads at explicit offsets with pread, so the descriptor's own position neither matters nor
// moves: a descriptor left at the end by whoever wrote the file still yields everything. A read
// error (-1) ends the loop just as end of file (0) does, so it shows up as a shorter string, not
// as an exception.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// The process ID keeps parallel test processes apart and the random number separates files within
// one process. The file belongs to the caller; nothing here removes it.
fs::path temporaryFile(const std::string& content) {
  auto path = fs::temp_directory_path() / ("kb-archive-route-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(std::rand()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path is handed out.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Takes the place of the archive service: it answers from preset fields and records what the
// routes pass in. With failure set, each of the four operations still counts its call and then
// throws inside the coroutine, so the route sees the error when it awaits.
class RecordingArchive : public ClientArchiveProtocol {
 public:
  std::optional<ClientArchiveError> failure;
  int calls = 0;
  bool noOverwrite = false;
  fs::path uploadPath;
  std::string uploaded;
  fs::path exported;
  PathStat stat{"etc", 4096, 0x800001ED, "2023-11-14T22:13:20Z", ""};
  std::string tarBytes = "tar bytes";
  std::size_t writeFailsAfter = std::string::npos;  // the image turns unreadable past this many bytes

  boost::asio::awaitable<PathStat> statPath(hostservice::ContainerSnapshot, std::string) override {
    ++calls;
    if (failure) throw *failure;
    co_return stat;
  }
  boost::asio::awaitable<ArchiveRead> getArchive(hostservice::ContainerSnapshot, std::string) override {
    ++calls;
    if (failure) throw *failure;
    // The producer is returned and can run after this coroutine has ended, so it captures copies.
    // Changing tarBytes or writeFailsAfter later does not affect a read already handed out.
    auto tar = tarBytes;
    auto failAfter = writeFailsAfter;
    ArchiveRead read{stat, [tar, failAfter](int fd) {
                       // With the default npos the minimum is the whole tar and neither throw is
                       // reached. With a limit of 4 and the default nine bytes, "tar " is written
                       // first and the error follows, like an image that fails midway.
                       auto n = std::min(tar.size(), failAfter);
                       if (::write(fd, tar.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
                       if (n < tar.size()) throw std::runtime_error("cannot read inode 12");
                     }};
    co_return read;
  }
  boost::asio::awaitable<fs::path> exportRootfs(hostservice::ContainerSnapshot) override {
    ++calls;
    if (failure) throw *failure;
    // The path is kept so that a test can check what became of the file after the route took it
    // over.
    exported = temporaryFile("rootfs tar");
    co_return exported;
  }
  boost::asio::awaitable<void> putArchive(hostservice::ContainerSnapshot, std::string, fs::path tarPath,
                                          bool noOverwriteDirNonDir, keelbridge::UploadGate beforeChanges) override {
    // The gate is awaited before anything is recorded, so a gate that throws leaves calls and the
    // recorded upload untouched. An empty gate is skipped.
    if (beforeChanges) co_await beforeChanges();
    ++calls;
    noOverwrite = noOverwriteDirNonDir;
    uploadPath = tarPath;
    // The spool has to be read during the call, because the tests expect its directory to be gone
    // once the answer is back.
    std::ifstream in(tarPath, std::ios::binary);
    uploaded.assign(std::istreambuf_iterator<char>(in), {});
    // Thrown only after the upload has been read, so a failing case still consumes the spool like
    // a successful one.
    if (failure) throw *failure;
    co_return;
  }
};

// One running container, c1, behind the four archive and export routes, which all share a single
// RecordingArchive. A test presets that object, sends a request, and then inspects the answer and
// the record.
class ArchiveRoutes : public ResourceRoutes {
 protected:
  void SetUp() override {
    ResourceRoutes::SetUp();
    hostservice::ContainerSnapshot c;
    c.configuration.id = "c1";
    c.configuration.image.reference = "docker.io/library/busybox:latest";
    c.status = hostservice::RuntimeStatus::running;
    c.createdDate = hostservice::Timestamp{};
    host->addContainer(c);
    auto containers = std::make_shared<ClientContainerService>(host);
    const char* pattern = "/containers/{id:.*}/archive";
    registerVersionedRoute(app, "GET", pattern, ContainerArchiveRoute::getHandler(containers, archive));
    registerVersionedRoute(app, "PUT", pattern, ContainerArchiveRoute::putHandler(containers, archive));
    registerVersionedRoute(app, "HEAD", pattern, ContainerArchiveRoute::headHandler(containers, archive));
    registerVersionedRoute(app, "GET", "/containers/{id}/export", ContainerExportRoute::handler(containers, archive));
  }

  // Hands the request straight to the app without a socket. The lambda may capture locals by
  // reference because runSync returns only after the coroutine is done. The raw response is
  // returned so that tests can look at its body kind, stream and completion.
  Http::Response send(const std::string& method, const std::string& target, const std::string& body = "") {
    Http::Request request(method, target, {}, std::make_shared<StringBody>(body), &app);
    std::optional<Http::Response> response;
    app.runSync([&]() -> Http::awaitable<void> { response.emplace(co_await app.respond(request)); });
    return std::move(*response);
  }

  // The streamed body, as a client would get it.
  std::string streamed(const Http::Response& r) {
    test::CollectingWriter writer;
    // Awaiting the stream function is what produces the body, so a failure while producing it
    // surfaces here and not in send.
    app.runSync([&]() -> Http::awaitable<void> { co_await r.streamBody()(writer); });
    return writer.body;
  }

  // An empty body gives an empty message instead of reaching the parser, which would throw on it.
  // A JSON object without a message also gives an empty string.
  static std::string message(const Http::Response& r) {
    return r.body().empty() ? "" : Json::parse(r.body()).value("message", "");
  }

  // Created with the fixture object, so it exists before SetUp passes it to the handlers. Tests
  // and handlers hold the same instance.
  std::shared_ptr<RecordingArchive> archive = std::make_shared<RecordingArchive>();
};

TEST_F(ArchiveRoutes, PutSpoolsTheBodyAndReadsItsFlags) {
  struct Case {
    std::string query;
    unsigned status;
    bool noOverwrite;
  };
  const std::vector<Case> cases = {
      {"", 200, false},
      {"&noOverwriteDirNonDir=1", 200, true},
      {"&noOverwriteDirNonDir=true", 200, true},
      {"&noOverwriteDirNonDir=ON", 200, true},
      {"&noOverwriteDirNonDir=yes", 400, false},
      {"&copyUIDGID=1", 200, false},
      {"&copyUIDGID=maybe", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The recorder outlives each row, so both fields are reset; otherwise the true left by the
    // "ON" row could be mistaken for a later row's result.
    archive->calls = 0;
    archive->noOverwrite = false;
    auto r = send("PUT", "/v1.45/containers/c1/archive?path=/tmp" + c.query, "tar upload");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(archive->calls, c.status == 200 ? 1 : 0);
    // A refused row never reached the service, so uploaded and uploadPath still hold the previous
    // row's values.
    if (c.status != 200) continue;
    EXPECT_EQ(archive->noOverwrite, c.noOverwrite);
    EXPECT_EQ(archive->uploaded, "tar upload");
    EXPECT_EQ(archive->uploadPath.filename(), "archive.tar");
    EXPECT_FALSE(fs::exists(archive->uploadPath.parent_path()));  // the spool is gone
  }
  auto events = published();
  // Five of the seven rows answer 200 and publish one event each; the two with unreadable flags
  // publish nothing.
  EXPECT_EQ(events.size(), 5u);
  // rfind with position 0 can match only at the start, so a result of 0 means the text has this
  // prefix.
  for (const auto& e : events) EXPECT_EQ(e.rfind("container extract-to-dir ", 0), 0u) << e;
}

TEST_F(ArchiveRoutes, RefusedRequestsAndFailureStatuses) {
  archive->calls = 0;
  // The container exists and the path is given, which leaves the empty body as the only reason to
  // refuse.
  auto r = send("PUT", "/containers/c1/archive?path=/tmp", "");
  EXPECT_EQ((std::pair{r.status, message(r)}), (std::pair<unsigned, std::string>{400, "Request body is required"}));
  EXPECT_EQ(archive->calls, 0);
  EXPECT_EQ(send("GET", "/containers/c1/archive").status, 400);
  EXPECT_EQ(send("HEAD", "/containers/c1/archive").status, 400);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/containers/nosuch/archive?path=/"},
           {"HEAD", "/containers/nosuch/archive?path=/"},
           {"PUT", "/containers/nosuch/archive?path=/"},
           {"GET", "/containers/nosuch/export"}}) {
    // The body is not empty, so the PUT row fails on the unknown container and not on the missing
    // body.
    r = send(method, target, "x");
    EXPECT_EQ(r.status, 404u) << method << " " << target;
    if (method != "HEAD") EXPECT_EQ(message(r), "No such container: nosuch");
  }
  EXPECT_EQ(archive->calls, 0);

  struct Case {
    ClientArchiveError failure;
    std::string method, target;
    unsigned status;
    std::string message;
  };
  // The status depends on the method as well as the failure: an invalid path is 500 for GET but
  // 400 for PUT, while a missing path is 404 for both. For export, a failed operation gets a
  // prefix naming the container, but a missing rootfs keeps its own message.
  const std::vector<Case> cases = {
      {ClientArchiveError::pathNotFound("/x"), "GET", "/containers/c1/archive?path=/x", 404,
       "Path not found in container: /x"},
      {ClientArchiveError::pathNotFound("/x"), "PUT", "/containers/c1/archive?path=/x", 404,
       "Path not found in container: /x"},
      {ClientArchiveError::invalidPath("../a"), "GET", "/containers/c1/archive?path=/x", 500, "Invalid path: ../a"},
      {ClientArchiveError::invalidPath("../a"), "PUT", "/containers/c1/archive?path=/x", 400, "Invalid path: ../a"},
      {ClientArchiveError::invalidArchive("the upload is not a tar archive"), "PUT", "/containers/c1/archive?path=/x",
       400, "Invalid archive: the upload is not a tar archive"},
      {ClientArchiveError::notADirectory("/x"), "PUT", "/containers/c1/archive?path=/x", 500,
       "Extraction point is not a directory: /x"},
      {ClientArchiveError::rootfsNotFound("c1"), "GET", "/containers/c1/export", 404,
       "Rootfs not found for container: c1"},
      {ClientArchiveError::operationFailed("boom"), "GET", "/containers/c1/export", 500,
       "Error exporting container c1: Archive operation failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    archive->failure = c.failure;
    r = send(c.method, c.target, "upload");
    EXPECT_EQ((std::pair{r.status, message(r)}), (std::pair{c.status, c.message}));
  }
  archive->failure = ClientArchiveError::pathNotFound("/x");
  EXPECT_EQ(send("HEAD", "/containers/c1/archive?path=/x").status, 404u);
  // None of the requests above may publish an event, including those that failed inside the
  // service.
  EXPECT_TRUE(published().empty());
}

TEST(ArchiveUploadFailure, AFullDiskIsTheServersFailureAnythingElseTheUploads) {
  struct Case {
    // An exception_ptr keeps the thrown object's real type, so one table can hold different
    // exception classes and the rethrow below delivers each one unsliced.
    std::exception_ptr failure;
    unsigned status;
  } cases[] = {
      {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "cannot write /s/archive.tar")), 500},
      {std::make_exception_ptr(std::system_error(EDQUOT, std::system_category(), "cannot sync /s/archive.tar")), 500},
      {std::make_exception_ptr(fs::filesystem_error("cannot write", std::make_error_code(std::errc::no_space_on_device))), 500},
      {std::make_exception_ptr(std::system_error(EPIPE, std::generic_category(), "body")), 400},
      {std::make_exception_ptr(std::runtime_error("end of stream")), 400},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.failure);
    } catch (const std::exception& e) {
      // The argument is only a std::exception, so the type and error code must be examined at run
      // time. A system_error alone is not enough for 500: ENOSPC and EDQUOT give it, EPIPE gives
      // 400.
      auto answer = ContainerArchiveRoute::uploadFailure(e);
      EXPECT_EQ(answer.status(), c.status) << e.what();
      EXPECT_EQ(answer.reason(), std::string("Failed to process archive upload: ") + e.what());
    }
  }
}

TEST_F(ArchiveRoutes, AnswersCarryTheStatHeaderAndFilesStreamFromDisk) {
  auto r = send("GET", "/containers/c1/archive?path=/etc");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/x-tar");
  // The expected value comes from the same headerValue call, so this checks that the route passes
  // the stat on, not how the header is encoded.
  EXPECT_EQ(r.headers.get("X-Docker-Container-Path-Stat"), archive->stat.headerValue());
  ASSERT_EQ(r.bodyKind(), Http::Response::BodyKind::stream);
  EXPECT_EQ(streamed(r), "tar bytes");

  auto head = send("HEAD", "/containers/c1/archive?path=etc");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers.get("X-Docker-Container-Path-Stat"), archive->stat.headerValue());
  EXPECT_FALSE(head.headers.get("Content-Type"));
  auto events = published();
  // GET and HEAD together leave a single event, so looking up a path with both must not count
  // twice.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("container archive-path ", 0), 0u);

  auto exported = send("GET", "/containers/c1/export");
  ASSERT_EQ(exported.bodyKind(), Http::Response::BodyKind::file);
  EXPECT_EQ(exported.headers.get("Content-Type"), "application/octet-stream");
  // On POSIX an open descriptor keeps an unlinked file readable, so the body is still complete
  // although the name is already gone, as the next check shows.
  EXPECT_EQ(readAll(*exported.fileBody().fd), "rootfs tar");
  EXPECT_FALSE(fs::exists(archive->exported));
  // "export" only once every byte went out.
  auto completion = exported.fileBody().completion;
  ASSERT_TRUE(completion);
  // The earlier published() call drained the archive-path event, so an empty list here means that
  // an unfinished send reports nothing. The same completion is then called with true and yields
  // exactly one event.
  app.runSync([&]() -> Http::awaitable<void> { co_await completion(false); });
  EXPECT_TRUE(published().empty());
  app.runSync([&]() -> Http::awaitable<void> { co_await completion(true); });
  events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("container export ", 0), 0u);
  EXPECT_NE(events[0].find("name=c1"), std::string::npos);
}

TEST_F(ArchiveRoutes, ArchiveThatCannotBeFinishedIsCutShort) {
  // The head is out before the image fails: the client must not get a complete-looking answer.
  archive->tarBytes = std::string(3 << 20, 't');
  // This is 1048583 of 3145728 bytes. The odd seven put the cut off a round boundary, so a partly
  // filled last piece must reach the client too.
  archive->writeFailsAfter = (1 << 20) + 7;
  auto r = send("GET", "/containers/c1/archive?path=/etc");
  ASSERT_EQ(r.status, 200u);
  test::CollectingWriter writer;
  std::string cut;
  app.runSync([&]() -> Http::awaitable<void> {
    // Caught inside the coroutine so that the text can be compared afterwards. If the stream ended
    // normally, cut would stay empty and the check below would fail.
    try {
      co_await r.streamBody()(writer);
    } catch (const Http::IncompleteBody& e) {
      cut = e.what();
    }
  });
  EXPECT_EQ(cut, "cannot read inode 12");
  // The bytes produced before the failure must arrive complete and in order; only the ending is
  // reported as broken.
  EXPECT_EQ(writer.body, archive->tarBytes.substr(0, archive->writeFailsAfter));
}

}  // namespace
}  // namespace keelbridge::resource_test
