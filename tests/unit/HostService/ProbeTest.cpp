// The probe's own option checks, run before it reaches any daemon.

#include "../HostCommon/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  nlohmann::json output;
};

// Runs the probe with HOME in a fresh directory, so no daemon answers.
Outcome probe(const std::string& arguments) {
  hosttest::TempDir home("kbpb");
  std::string command = "HOME=" + home.path().string() + " " + HOSTSERVICE_PROBE + " " + arguments;
  Outcome out;
  std::string text;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (auto n = std::fread(buf.data(), 1, buf.size(), p)) text.append(buf.data(), n);
    out.status = ::pclose(p);
  }
  out.output = nlohmann::json::parse(text, nullptr, false);
  return out;
}

TEST(Probe, SchemeIsHttpOrHttps) {
  for (const char* scheme : {"ftp", "HTTP", ""}) {
    auto out = probe(std::string("pull --scheme '") + scheme + "'");
    ASSERT_TRUE(out.output.is_object()) << scheme;
    EXPECT_NE(out.status, 0) << scheme;
    EXPECT_EQ(out.output["error"]["code"], "invalidArgument") << scheme << ": " << out.output.dump();
    EXPECT_NE(out.output["error"]["message"].get<std::string>().find("unknown registry scheme"), std::string::npos);
  }
  // A known scheme passes the option check and fails only where the daemon is missing.
  for (const char* scheme : {"http", "https"}) {
    auto out = probe(std::string("push --scheme ") + scheme);
    ASSERT_TRUE(out.output.is_object()) << scheme;
    EXPECT_NE(out.status, 0) << scheme;
    EXPECT_NE(out.output["error"]["code"], "invalidArgument") << scheme << ": " << out.output.dump();
  }
}

}  // namespace
