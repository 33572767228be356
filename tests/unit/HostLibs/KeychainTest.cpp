/*
 * Exercises a file-backed credential store against a real temporary directory. Entries are saved,
 * read back through a second object opened on the same file, replaced and removed, and the file
 * mode is checked after writes. A second case covers an empty host and a file that does not parse.
 */
#include <hostservice/Error.hpp>
#include <hostservice/keychain/Keychain.hpp>

#include "../HostCommon/ErrorCodeOf.hpp"
#include "../HostCommon/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using namespace hostservice;
using hosttest::codeOf;
using namespace hostservice::keychain;
namespace fs = std::filesystem;

namespace {

class KeychainTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initialiser reads its path.
  hosttest::TempDir tmp_{"kbkc"};
  fs::path dir_ = tmp_.path();
};

TEST_F(KeychainTest, RoundTripWithOwnerOnlyFile) {
  auto kc = Keychain::inDataDirectory(dir_ / "data");
  EXPECT_FALSE(kc.find("registry.test"));
  // Saved in mixed case and read back in lower case, so host case must not matter. The quote and
  // the newline test escaping in the file.
  kc.save("Registry.Test:5000", {"user", "p\"ss\nword"});
  kc.save("other.test", {"u2", ""});
  struct stat st {};
  ASSERT_EQ(::stat(kc.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Keychain reopened(kc.file());
  auto c = reopened.get("registry.test:5000");
  EXPECT_EQ(c.username, "user");
  EXPECT_EQ(c.password, "p\"ss\nword");
  EXPECT_EQ(reopened.get("other.test").password, "");
  EXPECT_EQ(reopened.hosts().size(), 2u);

  kc.save("other.test", {"u3", "x"});
  EXPECT_EQ(kc.get("other.test").username, "u3");
  ASSERT_EQ(::stat(kc.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(kc.remove("other.test"));
  EXPECT_FALSE(kc.remove("other.test"));
  EXPECT_EQ(codeOf([&] { kc.get("other.test"); }), ErrorCode::notFound);
  // No temporary file is left beside the keychain.
  for (const auto& entry : fs::directory_iterator(dir_ / "data"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(KeychainTest, CorruptFileAndEmptyHostAreErrors) {
  Keychain kc(dir_ / "k.json");
  EXPECT_THROW(kc.save("", {"u", "p"}), HostError);
  FILE* f = std::fopen((dir_ / "k.json").c_str(), "w");
  std::fputs("{broken", f);
  std::fclose(f);
  EXPECT_THROW(kc.find("a"), HostError);
  // Saving must fail too, because rewriting an unparsable file would discard whatever it held.
  EXPECT_THROW(kc.save("a", {"u", "p"}), HostError);
}

}  // namespace
