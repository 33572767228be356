// docker import --change instructions applied to an empty image configuration.
#include <gtest/gtest.h>

#include "Utilities/Transfer/DockerfileChangeApplier.hpp"

namespace keelbridge {
namespace {

using Json = nlohmann::json;

// Applies the instructions in order to one configuration, so a later one sees what the earlier
// ones set. A field that was not set is left out of the result, which is why no changes give an
// empty object.
Json applied(const std::vector<std::string>& changes) {
  SynthesizedImageConfig config;
  for (const auto& c : changes) DockerfileChangeApplier::applyOne(c, config);
  return config.toDict();
}

TEST(ChangeInstructions, BuildTheConfiguration) {
  struct Case {
    std::vector<std::string> changes;
    Json config;
  };
  // Plain CMD text is wrapped in "/bin/sh -c" while the JSON form is kept word by word. Setting A
  // again in A=1, B=2, A=3 replaces the value in its old place, giving A=3, B=2. A port without a
  // protocol becomes tcp, so 80 given twice is one key, 80/tcp.
  const std::vector<Case> cases = {
      {{}, Json::object()},
      {{" \n\t "}, Json::object()},
      {{"cmd echo hi"}, {{"Cmd", {"/bin/sh", "-c", "echo hi"}}}},
      {{"CMD [\"a\", \"b c\"]"}, {{"Cmd", {"a", "b c"}}}},
      {{"ENTRYPOINT []"}, {{"Entrypoint", Json::array()}}},
      {{"ENV A=1 B='two words'"}, {{"Env", {"A=1", "B=two words"}}}},
      {{"ENV PATH /usr/local/bin:/usr/bin"}, {{"Env", {"PATH=/usr/local/bin:/usr/bin"}}}},
      {{"ENV MSG hello world"}, {{"Env", {"MSG=hello world"}}}},
      {{"ENV A=1", "ENV B=2", "ENV A=3"}, {{"Env", {"A=3", "B=2"}}}},
      {{"ENV A="}, {{"Env", {"A="}}}},
      {{"LABEL a=1 a=2"}, {{"Labels", {{"a", "2"}}}}},
      {{"LABEL 'note=y z'"}, {{"Labels", {{"note", "y z"}}}}},
      {{"EXPOSE 80 443/udp", "EXPOSE 80"}, {{"ExposedPorts", {{"80/tcp", Json::object()}, {"443/udp", Json::object()}}}}},
      {{"VOLUME /data '/with space'"}, {{"Volumes", {{"/data", Json::object()}, {"/with space", Json::object()}}}}},
      {{"VOLUME [\"/a\", \"/b\"]"}, {{"Volumes", {{"/a", Json::object()}, {"/b", Json::object()}}}}},
      {{"WORKDIR relative/dir", "USER 1000:1000"}, {{"WorkingDir", "relative/dir"}, {"User", "1000:1000"}}},
  };
  for (const auto& c : cases) {
    // The check for an empty list must come first, as front() on an empty vector is undefined.
    SCOPED_TRACE(c.changes.empty() ? "none" : c.changes.front());
    EXPECT_EQ(applied(c.changes), c.config);
  }
}

TEST(ChangeInstructions, RefuseBadInstructions) {
  struct Case {
    std::string change;
    std::string message;
  };
  // A keyword without a value, such as "CMD" or "ENV" with a tab, gets the same message as an
  // unknown instruction. The other message is for a known keyword whose value cannot be read, and
  // it repeats that value.
  const std::vector<Case> cases = {
      {"CMD", "CMD is not a supported --change instruction"},
      {"RUN echo hi", "RUN is not a supported --change instruction"},
      {"ENV\t", "ENV is not a supported --change instruction"},
      {"CMD [1, 2]", "invalid value for CMD: [1, 2]"},
      {"ENV FOO", "invalid value for ENV: FOO"},
      {"ENV =x", "invalid value for ENV: =x"},
      {"VOLUME 'unclosed", "invalid value for VOLUME: 'unclosed"},
  };
  for (const auto& c : cases) {
    SynthesizedImageConfig config;
    try {
      DockerfileChangeApplier::applyOne(c.change, config);
      ADD_FAILURE() << c.change << " accepted";
    } catch (const DockerfileChangeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Pairs before the faulty one stay applied.
  SynthesizedImageConfig config;
  // A=1 is stored before B turns out to lack an equals sign. A failed call therefore does not roll
  // back, and a caller that needs all or nothing has to discard the configuration.
  EXPECT_THROW(DockerfileChangeApplier::applyOne("ENV A=1 B", config), DockerfileChangeError);
  EXPECT_EQ(config.env, std::vector<std::string>{"A=1"});
}

}  // namespace
}  // namespace keelbridge
