// Pull and push of a ~200 MiB image (four 50 MiB layers) against a loopback registry,
// each timed beside curl moving the same blobs (three at a time) as the baseline.
//
//   bench_hostimages [--size-mib N] [--rounds R]
// Prints throughput of both and the ratio ours / curl (target: at least 0.8).

#include <ImageOps.hpp>
#include <ImageStore.hpp>
#include <ImageStoreAdapter.hpp>

#include <hostservice/oci/Digest.hpp>
#include <hostservice/oci/Types.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace hostservice;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a random image, loads it into a local store and, round by round, pushes it to a loopback
// registry and pulls it back into a fresh store, with curl moving the same layer blobs after each
// step. The order within a round matters: both downloads read the repository that the round's push
// has just filled. The best time of each kind survives the rounds, and the closing lines turn
// those four times into throughputs and ratios.
const std::string kFixtures = HOSTIMAGES_FIXTURE_DIR;

// mkdtemp overwrites the six X's in place, so it needs a writable buffer and not the literal
// itself.
fs::path tempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "XXXXXX";
  return ::mkdtemp(t.data());
}

// Stores the bytes under the hex part of their digest, as an OCI blob directory expects, and
// returns the full digest for use in descriptors. The temporary stream closes at the end of its
// statement, so the file is complete on return.
std::string put(const fs::path& blobs, const std::string& bytes) {
  auto digest = oci::sha256Digest(bytes);
  std::ofstream(blobs / oci::digestHex(digest), std::ios::binary) << bytes;
  return digest;
}

// An OCI layout of one image with `layers` incompressible layers of `layerBytes` each.
std::vector<std::string> makeLayout(const fs::path& layout, int layers, std::size_t layerBytes) {
  auto blobs = layout / "blobs" / "sha256";
  fs::create_directories(blobs);
  // The fixed seed gives the same bytes, and so the same digests, on each run with the same size.
  std::mt19937_64 gen(42);
  json layerList = json::array();
  std::vector<std::string> digests;
  for (int i = 0; i < layers; ++i) {
    std::string bytes(layerBytes, '\0');
    // Fills eight bytes per draw; a tail shorter than eight would stay zero. main's sizes leave
    // none: 200 MiB in four layers is 52428800 bytes each, or 6553600 draws.
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      auto v = gen();
      std::memcpy(bytes.data() + at, &v, 8);
    }
    auto digest = put(blobs, bytes);
    digests.push_back(digest);
    layerList.push_back({{"mediaType", oci::mediatype::kOciLayer}, {"digest", digest}, {"size", bytes.size()}});
  }
  auto platform = Platform::current();
  // diff_ids stays empty: the layers are random bytes rather than tar archives, and this benchmark
  // loads, pushes and pulls the image without unpacking it.
  std::string config = json{{"architecture", platform.architecture}, {"os", "linux"},
                            {"rootfs", {{"type", "layers"}, {"diff_ids", json::array()}}}}.dump();
  auto configDigest = put(blobs, config);
  // Blobs are written from the inside out, because the manifest needs the config's digest and
  // size, and the index needs the manifest's. Each JSON text is dumped once, so that the digest
  // and the size describe the same bytes.
  std::string manifest = json{{"schemaVersion", 2}, {"mediaType", oci::mediatype::kOciManifest},
                              {"config", {{"mediaType", oci::mediatype::kOciConfig}, {"digest", configDigest}, {"size", config.size()}}},
                              {"layers", layerList}}.dump();
  auto manifestDigest = put(blobs, manifest);
  // The name annotation is what main later tags from, so the two strings must stay equal.
  json index{{"schemaVersion", 2}, {"mediaType", oci::mediatype::kOciIndex},
             {"manifests", json::array({{{"mediaType", oci::mediatype::kOciManifest}, {"digest", manifestDigest},
                                         {"size", manifest.size()},
                                         {"annotations", {{"io.containerd.image.name", "bench/source:1"}}}}})}};
  std::ofstream(layout / "index.json") << index.dump();
  std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  return digests;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Collects standard output until the command closes it. If popen fails the result is empty, which
// main's atoi turns into port 0 and reports as a failed start.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  int sizeMiB = 200, rounds = 3;
  // Arguments are read as flag and value pairs; an unknown pair is skipped, and so is a last flag
  // with no value after it.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  const int layers = 4;
  // The cast comes before the multiplication, which would overflow an int from 2048 MiB on.
  const std::size_t layerBytes = static_cast<std::size_t>(sizeMiB) * 1024 * 1024 / layers;
  const double mib = static_cast<double>(layerBytes) * layers / (1024.0 * 1024.0);

  auto work = tempDir("kbib");
  auto registryDir = work / "registry";
  std::string portText = capture("/usr/bin/python3 " + kFixtures + "/registry/registry.py start --dir " +
                                 registryDir.string() + " --lifetime 600");
  int port = std::atoi(portText.c_str());
  if (port == 0) {
    std::cerr << "registry did not start\n";
    return 1;
  }
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto digests = makeLayout(work / "layout", layers, layerBytes);

  auto sourceDir = work / "source";
  daemon::ImageStore source(sourceDir);
  source.load(work / "layout");
  imageops::ImageStoreAdapter sourceAdapter(source, sourceDir);
  imageops::ImageTransfer sourceTransfer(sourceAdapter, sourceDir);
  PushOptions pushOptions;
  pushOptions.scheme = RegistrySchemeKind::http;
  PullOptions pullOptions;
  pullOptions.scheme = RegistrySchemeKind::http;

  // Starting values far above any real time, so the first round replaces them.
  double bestPush = 1e9, bestCurlPush = 1e9, bestPull = 1e9, bestCurlPull = 1e9;
  for (int r = 0; r < rounds; ++r) {
    // Push into a repository that holds nothing yet, so every layer moves.
    auto name = host + "/bench/push" + std::to_string(r) + ":1";
    source.tag("bench/source:1", name);
    auto t = Clock::now();
    sourceTransfer.push(name, pushOptions);
    bestPush = std::min(bestPush, seconds(t));

    // curl: monolithic uploads (POST for the location, PUT of the bytes), three at a time.
    std::string script = "set -e; up() { loc=$(curl -sf -X POST -D - -o /dev/null http://" + host +
                         "/v2/bench/curl" + std::to_string(r) +
                         "/blobs/uploads/ | tr -d '\\r' | sed -n 's/^[Ll]ocation: //p');"
                         " case $loc in http*) ;; *) loc=http://" + host + "$loc;; esac;"
                         " curl -sf -X PUT -H 'Content-Type: application/octet-stream' -T $1 \"$loc&digest=$2\" -o /dev/null; };";
    // Uploads run in batches, not in a sliding window: with four layers the script starts three,
    // waits for them, then starts the fourth and waits again.
    int started = 0;
    for (const auto& d : digests) {
      script += " up " + (sourceDir / "content" / "blobs" / "sha256" / oci::digestHex(d)).string() + " " + d + " &";
      if (++started % 3 == 0) script += " wait;";
    }
    script += " wait";
    // The script goes to a file before the clock starts, so writing it is not timed, and its
    // quotes need no second escaping for the shell that system() uses.
    std::ofstream(work / "upload.sh") << script << "\n";
    t = Clock::now();
    if (run("bash " + (work / "upload.sh").string()) != 0) {
      std::cerr << "curl upload failed\n";
      return 1;
    }
    bestCurlPush = std::min(bestCurlPush, seconds(t));

    // Pull into an empty store.
    auto targetDir = work / ("target" + std::to_string(r));
    {
      // The inner block destroys the transfer, the adapter and the store before their directory is
      // removed below. Opening the store is left out of the time.
      daemon::ImageStore target(targetDir);
      imageops::ImageStoreAdapter adapter(target, targetDir);
      imageops::ImageTransfer transfer(adapter, targetDir);
      t = Clock::now();
      transfer.pull(name, Platform::current(), pullOptions);
      bestPull = std::min(bestPull, seconds(t));
    }
    fs::remove_all(targetDir);

    // curl: the same blobs, three at a time, into files.
    auto curlDir = work / "curl";
    fs::create_directories(curlDir);
    // A single curl process takes an output file and a URL per layer; without --parallel it would
    // fetch them one after another.
    std::string command = "curl -sf --no-progress-meter --parallel --parallel-max 3";
    for (const auto& d : digests)
      command += " -o " + (curlDir / oci::digestHex(d)).string() + " http://" + host + "/v2/bench/push" +
                 std::to_string(r) + "/blobs/" + d;
    t = Clock::now();
    if (run(command) != 0) {
      std::cerr << "curl download failed\n";
      return 1;
    }
    bestCurlPull = std::min(bestCurlPull, seconds(t));
    fs::remove_all(curlDir);
  }
  // The registry's directory lies inside the work directory, so the registry is stopped before
  // that is deleted.
  run("/usr/bin/python3 " + kFixtures + "/registry/registry.py stop --dir " + registryDir.string());
  fs::remove_all(work);

  // Throughput is size over time, so the ratio of throughputs is the inverse ratio of times: for
  // 200 MiB, ours in 2.0 s and curl in 1.6 s print 100 and 125 MiB/s and a ratio of 0.80.
  auto line = [&](const char* what, double ours, double curl) {
    std::printf("%-5s %7.1f MiB: ours %7.1f MiB/s, curl %7.1f MiB/s, ratio %.2f\n", what, mib, mib / ours,
                mib / curl, curl / ours);
  };
  line("pull", bestPull, bestCurlPull);
  line("push", bestPush, bestCurlPush);
  return 0;
}
