// hostservice-probe: drives the client library against a running daemon for the
// end-to-end tests. Prints one JSON object per command; exit status 0, or 1 with
// {"error": {"code", "message"}}.

#include <hostservice/Client.hpp>
#include <hostservice/ImageTransfer.hpp>
#include <hostservice/Network.hpp>
#include <hostservice/Volume.hpp>
#include <hostservice/Parsers.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace hostservice;
using json = nlohmann::json;

namespace {

// A JSON object from key, value pairs (braced json initialisers inside coroutines trip GCC 12).
inline void addFields(json&) {}
// Takes one key and value per step and recurses on the rest until the empty overload above ends
// it: ("a", 1, "b", 2) sets a, then b. An odd number of arguments does not compile, and a repeated
// key keeps its last value.
template <class V, class... Rest>
void addFields(json& j, const char* key, V&& value, Rest&&... rest) {
  j[key] = std::forward<V>(value);
  addFields(j, std::forward<Rest>(rest)...);
}
template <class... A>
json obj(A&&... fields) {
  // Starting from object() makes a call without fields give {} instead of null.
  json j = json::object();
  addFields(j, std::forward<A>(fields)...);
  return j;
}

// Owns both ends of a pipe. The write end must be moved out and closed in this process before the
// read end can reach its end.
struct Pipe {
  UniqueFd read, write;
  static Pipe make() {
    int fds[2];
    // O_CLOEXEC keeps the ends from leaking into a program this process might exec, where a stray
    // writer would hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
};

// Reads a descriptor to its end; `onData` sees every chunk.
Task<std::string> drain(UniqueFd fd, std::function<void(const std::string&)> onData = {}) {
  // release() hands ownership to the stream, which closes the descriptor when the coroutine ends;
  // keeping it in fd as well would close it twice.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::string out;
  char buf[4096];
  while (true) {
    boost::system::error_code ec;
    // redirect_error turns the end of the stream into a value in ec instead of an exception. Bytes
    // are used before ec is looked at, and any error ends the loop with the text gathered so far.
    auto n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::string chunk(buf, n);
      out += chunk;
      if (onData) onData(chunk);
    }
    if (ec) break;
  }
  co_return out;
}

// Filled by parse and read by run. One set of options serves all commands, and parse does not
// check whether an option suits the command.
struct Args {
  std::string command;
  std::string id;
  std::string image = "docker.io/library/busybox:latest";
  bool autoRemove = false;
  bool tty = false;
  std::vector<std::string> networks;  // --network NAME, in order
  std::vector<std::string> volumes;   // --volume NAME:/destination
  std::vector<PublishPort> ports;     // --publish ADDRESS:HOSTPORT:PORT/PROTO[/COUNT]
  std::string signal;                 // kill --signal TEXT (may be empty)
  std::string subnet;                 // network-create --subnet CIDR
  RegistrySchemeKind scheme = RegistrySchemeKind::http;  // pull, push, fetch --scheme http|https
  std::vector<std::string> argv;
};

PublishPort publishedPort(const std::string& text) {
  auto slash = text.find('/');
  auto colon = text.rfind(':', slash);
  auto first = text.rfind(':', colon - 1);
  // The check can wait until all three searches are done, because rfind takes npos as a start and
  // then searches the whole text.
  if (slash == std::string::npos || colon == std::string::npos || first == std::string::npos)
    throw std::runtime_error("--publish ADDRESS:HOSTPORT:PORT/PROTO[/COUNT] expected");
  PublishPort p;
  p.hostAddress = text.substr(0, first);
  p.hostPort = static_cast<std::uint16_t>(std::stoi(text.substr(first + 1, colon - first - 1)));
  p.containerPort = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1, slash - colon - 1)));
  auto rest = text.substr(slash + 1);
  auto countSlash = rest.find('/');
  // Without a second slash countSlash is npos, so the whole rest is the protocol and count keeps
  // its default.
  p.proto = rest.substr(0, countSlash);
  if (countSlash != std::string::npos) p.count = static_cast<std::uint16_t>(std::stoi(rest.substr(countSlash + 1)));
  return p;
}

// Reads the command, then options up to "--", then the words for the container's process. Any
// failure is thrown before run is called, so bad options never depend on a daemon.
Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) throw std::runtime_error("usage: hostservice-probe COMMAND [options] [-- argv...]");
  a.command = argv[1];
  int i = 2;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--") {
      // The break skips the loop's own increment, so "--" has to be stepped over here.
      ++i;
      break;
    }
    // An option that lacks its value at the end of the line falls through to the last branch and
    // is reported as unknown. A value is taken as it stands, even if it begins with a dash.
    // Networks, volumes and ports add up when repeated; for other options the last value holds.
    if (s == "--id" && i + 1 < argc) a.id = argv[++i];
    else if (s == "--image" && i + 1 < argc) a.image = argv[++i];
    else if (s == "--auto-remove") a.autoRemove = true;
    else if (s == "--tty") a.tty = true;
    else if (s == "--network" && i + 1 < argc) a.networks.push_back(argv[++i]);
    else if (s == "--volume" && i + 1 < argc) a.volumes.push_back(argv[++i]);
    else if (s == "--subnet" && i + 1 < argc) a.subnet = argv[++i];
    else if (s == "--publish" && i + 1 < argc) a.ports.push_back(publishedPort(argv[++i]));
    else if (s == "--signal" && i + 1 < argc) a.signal = argv[++i];
    else if (s == "--scheme" && i + 1 < argc) a.scheme = parseRegistryScheme(argv[++i]);
    else throw std::runtime_error("unknown option " + s);
  }
  // Without "--" i already equals argc, and argv stays empty.
  for (; i < argc; ++i) a.argv.push_back(argv[i]);
  return a;
}

ProcessConfiguration processFor(const std::vector<std::string>& argv, bool tty) {
  ProcessConfiguration p;
  // at() throws on an empty argv, so a command line without a process fails here with an error.
  // The executable is not repeated among the arguments.
  p.executable = argv.at(0);
  p.arguments.assign(argv.begin() + 1, argv.end());
  p.environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm"};
  p.terminal = tty;
  return p;
}

// Looks up the image, the kernel and each volume before it sends create, so a lookup that throws
// ends the command with no container requested.
Task<void> createContainer(ClientFactory& host, const Args& a) {
  auto image = co_await host.images()->get(a.image);
  auto kernel = co_await host.kernel()->defaultKernel(Platform::current());
  ContainerConfiguration c;
  c.id = a.id;
  c.image = image.description();
  c.initProcess = processFor(a.argv, a.tty);
  c.platform = Platform::current();
  c.publishedPorts = a.ports;
  for (const auto& n : a.networks) {
    AttachmentConfiguration attachment;
    attachment.network = n;
    // The container's id doubles as its hostname on each network it joins.
    attachment.options.hostname = a.id;
    c.networks.push_back(attachment);
  }
  for (const auto& v : a.volumes) {
    // Splits at the first colon: "data:/mnt/x" gives the volume data and the destination /mnt/x.
    // The caller knows only the name; source and format come from the daemon's record.
    auto colon = v.find(':');
    auto volume = co_await host.volumes()->inspect(v.substr(0, colon));
    Filesystem mount;
    mount.type = "volume";
    mount.name = volume.name;
    mount.source = volume.source;
    mount.format = volume.format;
    mount.destination = v.substr(colon + 1);
    c.mounts.push_back(mount);
  }
  ContainerCreateOptions o;
  o.autoRemove = a.autoRemove;
  co_await host.containers()->create(c, o, kernel);
}

// Runs a started process with pipes for stdout and stderr; gives {"stdout","stderr","exit"}.
Task<json> collect(std::shared_ptr<ClientProcess> process, Pipe out, Pipe err,
                   std::function<void(const std::string&)> onStdout = {}) {
  using namespace asio::experimental::awaitable_operators;
  // Both pipes are read at once. Read in turn, a process that filled the unread pipe would stall
  // and never close the other. The callers have moved the write ends into Stdio by now, since a
  // copy kept here would hold the pipes open and this line would never finish.
  auto [o, e] = co_await (drain(std::move(out.read), onStdout) && drain(std::move(err.read)));
  // The exit code is asked for only after both outputs have ended, so the result holds the whole
  // text.
  auto exitCode = co_await process->wait(std::nullopt);
  co_return obj("stdout", o, "stderr", e, "exit", exitCode);
}

// Carries out one command and gives the JSON that main prints. a is a reference held across
// suspensions, so the caller must keep the Args alive until the coroutine ends, as main does by
// blocking.
Task<json> run(const Args& a) {
  auto host = connect();
  auto containers = host->containers();
  if (a.command == "create") {
    co_await createContainer(*host, a);
    co_return obj("created", a.id);
  }
  if (a.command == "run" || a.command == "resize") {
    co_await createContainer(*host, a);
    auto out = Pipe::make(), err = Pipe::make();
    // The empty first descriptor means that no stdin is handed over.
    Stdio stdio{UniqueFd(), std::move(out.write), std::move(err.write)};
    // The pipes are handed over before start, so the first output already has somewhere to go.
    auto process = co_await containers->bootstrap(a.id, std::move(stdio), {});
    co_await process->start();
    std::function<void(const std::string&)> onStdout;
    bool resized = false;
    auto executor = co_await asio::this_coro::executor;
    if (a.command == "resize")
      onStdout = [&, process, executor](const std::string&) {
        // The first output shows that the process is running, and later chunks must not resize
        // again. resized is captured by reference, which holds because this frame stays alive
        // until collect returns.
        if (resized) return;
        resized = true;
        // The callback is a plain function and cannot await, so the resize runs as a coroutine of
        // its own beside the reads. Being detached, its failure is not reported.
        asio::co_spawn(executor, process->resize(TerminalSize{40, 120}), asio::detached);
      };
    co_return co_await collect(process, std::move(out), std::move(err), onStdout);
  }
  if (a.command == "start") {
    // An empty Stdio attaches no pipes, so this command returns once the process has started and
    // collects no output.
    auto process = co_await containers->bootstrap(a.id, Stdio{}, {});
    co_await process->start();
    co_return obj("started", a.id);
  }
  if (a.command == "exec") {
    auto out = Pipe::make(), err = Pipe::make();
    Stdio stdio{UniqueFd(), std::move(out.write), std::move(err.write)};
    // The pid sets the process ids of probes running at the same time apart.
    auto process = co_await containers->createProcess(a.id, "probe-exec-" + std::to_string(::getpid()),
                                                      processFor(a.argv, a.tty), std::move(stdio));
    co_await process->start();
    co_return co_await collect(process, std::move(out), std::move(err));
  }
  if (a.command == "wait") co_return obj("exit", co_await containers->wait(a.id));
  if (a.command == "logs") {
    // Only the first handle is read, up to its end; the output also tells how many came. at(0)
    // throws if there is none.
    auto fds = co_await containers->logs(a.id);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds.at(0).get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    co_return obj("log", text, "handles", fds.size());
  }
  if (a.command == "get") co_return json(co_await containers->get(a.id));
  if (a.command == "list") co_return json(co_await containers->list());
  if (a.command == "stop") {
    co_await containers->stop(a.id, {});
    co_return obj("stopped", a.id);
  }
  if (a.command == "delete") {
    co_await containers->remove(a.id, true);
    co_return obj("deleted", a.id);
  }
  if (a.command == "kill") {
    co_await containers->kill(a.id, a.signal);
    co_return obj("killed", a.id);
  }
  if (a.command == "stats") co_return json(co_await containers->stats(a.id));
  if (a.command == "network-create") {
    NetworkConfiguration configuration(a.id);
    // Without --subnet the field keeps its default instead of being sent as an empty text.
    if (!a.subnet.empty()) configuration.ipv4Subnet = a.subnet;
    co_return json(co_await host->networks()->create(configuration));
  }
  if (a.command == "network-list") co_return json(co_await host->networks()->list());
  if (a.command == "network-delete") {
    co_await host->networks()->remove(a.id);
    co_return obj("deleted", a.id);
  }
  if (a.command == "volume-create") {
    std::map<std::string, std::string> options{{"size", "64M"}};
    co_return json(co_await host->volumes()->create(a.id, "local", options, {}));
  }
  if (a.command == "volume-delete") {
    co_await host->volumes()->remove(a.id);
    co_return obj("deleted", a.id);
  }
  if (a.command == "pull") {
    PullOptions options;
    options.scheme = a.scheme;
    // The counter is shared with the callback, so it stays valid as long as either side holds it.
    // It counts events, not batches: batches of 3 and 2 give 5.
    auto events = std::make_shared<std::int64_t>(0);
    options.progress = [events](const std::vector<ProgressEvent>& batch) { *events += static_cast<std::int64_t>(batch.size()); };
    auto platform = Platform::current();
    auto image = co_await host->transfers()->pull(a.image, platform, options);
    co_return obj("reference", image.reference, "progressEvents", *events);
  }
  if (a.command == "fetch") {
    auto platform = Platform::current();
    auto image = co_await host->images()->fetch(a.image, platform, FetchOptions(a.scheme));
    co_return obj("reference", image.reference, "digest", image.digest());
  }
  if (a.command == "push") {
    PushOptions options;
    options.scheme = a.scheme;
    co_await host->transfers()->push(a.image, options);
    co_return obj("pushed", a.image);
  }
  if (a.command == "disk-usage") co_return co_await host->raw()->send("containerDiskUsage", obj("id", a.id));
  // Reached when no name above matched, so an unknown command is reported only after connect() was
  // called.
  throw std::runtime_error("unknown command " + a.command);
}

}  // namespace

// Results and failures both go to stdout as one line of JSON, so a caller can parse the output
// whatever the exit status.
int main(int argc, char** argv) {
  try {
    auto args = parse(argc, argv);
    auto result = runBlocking<json>([&] { return run(args); });
    std::cout << result.dump() << std::endl;
    return 0;
  } catch (const HostError& e) {
    // HostError is handled first to keep its own code. The handler below reports everything else,
    // such as usage errors, under the code "probe".
    std::cout << json{{"error", {{"code", codeName(e.code())}, {"message", e.message()}, {"text", e.what()}}}}.dump() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cout << json{{"error", {{"code", "probe"}, {"message", e.what()}}}}.dump() << std::endl;
    return 1;
  }
}
