/*
 * Checks the settings parser on literal text and the file reader on real paths. Most parser tests
 * go through MustParse; the one for the length limit calls Parse directly, as it expects a
 * failure. The file tests use a fixture that gives each test its own temporary directory and
 * clears ENV_PATH afterwards. Some of them change the environment or the working directory, which
 * belong to the whole process, so they must not run in parallel threads.
 */
#include "internal/services/env/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quillmere::env {
namespace {

// EXPECT_TRUE records a failure but does not stop the test, so a failed parse comes back as a null
// pointer.
std::shared_ptr<const interfaces::IEnv> MustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

// `=value` does have an equals sign, but its key is empty and matches no setting; the sentence
// without one is dropped before any lookup.
TEST(EnvParseTest, NothingButNoiseLeavesEverythingEmpty) {
  auto e = MustParse("# comment\n\n   \nno equals sign here\n=value\n   # indented comment\n");
  EXPECT_EQ(e->GetAppPort(), "");
  EXPECT_EQ(e->GetDBHost(), "");
  EXPECT_EQ(e->GetAdminUser(), "");
  EXPECT_FALSE(e->IsGAEnabled());
}

TEST(EnvParseTest, LineRules) {
  struct Case {
    std::string text;
    // A plain function pointer is enough, since the lambdas below capture nothing. They return
    // copies, so no result refers into the settings object.
    std::string (*get)(const interfaces::IEnv&);
    std::string want;
  };
  auto port = [](const interfaces::IEnv& e) { return e.GetAppPort(); };
  auto name = [](const interfaces::IEnv& e) { return e.GetDBName(); };
  auto pass = [](const interfaces::IEnv& e) { return e.GetDBPassword(); };
  auto smtp = [](const interfaces::IEnv& e) { return e.GetSMTPHost(); };
  const Case cases[] = {
      {"  \tAPP_PORT=8080   \t\n", port, "8080"},  // outer white space dropped
      {"APP_PORT = 8080\n", port, ""},             // key ends in a space: unknown
      {"DB_NAME=ab=cd\n", name, "ab"},             // second "=" cuts the value
      {"DB_PASSWORD=p=w=x\n", pass, "p"},
      {"DB_NAME=\n", name, ""},  // empty value
      {"SMTP_HOST=mail.example # primary\n", smtp, "mail.example # primary"},
      {"APP_PORT=1\nAPP_PORT=2\n", port, "2"},              // last line wins
      {"APP_PORT=3000\r\nDB_NAME=blog\r\n", port, "3000"},  // CR LF line ends
      {"DB_NAME=blog\r\n", name, "blog"},
      {"APP_PORT=5", port, "5"},   // no final line feed
      {"app_port=9\n", port, ""},  // letter case counts
      {"\xC2\xA0\xE3\x80\x80"
       "APP_PORT=7\xE2\x80\x83\n",
       port, "7"},                                   // Unicode spaces
      {"DB_NAME=\"quoted\"\n", name, "\"quoted\""},  // quotes kept
  };
  for (const Case& c : cases) {
    auto e = MustParse(c.text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(c.get(*e), c.want) << "input: " << c.text;
  }
}

TEST(EnvParseTest, EveryKeyHasItsGetter) {
  // The values differ from one another, so a key stored in the wrong field shows up in its getter.
  // GA_ENABLED takes the twelfth place, where a number would read as false.
  auto e = MustParse(
      "APP_PORT=1\nDB_HOST=2\nDB_PORT=3\nDB_NAME=4\nDB_USER=5\nDB_PASSWORD=6\nSMTP_HOST=7\n"
      "SMTP_PORT=8\nSMTP_USER=9\nSMTP_PASSWORD=10\nSTATIC_VERSION=11\nGA_ENABLED=true\n"
      "ADMIN_EMAIL=13\nADMIN_USER=14\nADMIN_PASSWORD=15\n");
  EXPECT_EQ(e->GetAppPort(), "1");
  EXPECT_EQ(e->GetDBHost(), "2");
  EXPECT_EQ(e->GetDBPort(), "3");
  EXPECT_EQ(e->GetDBName(), "4");
  EXPECT_EQ(e->GetDBUser(), "5");
  EXPECT_EQ(e->GetDBPassword(), "6");
  EXPECT_EQ(e->GetSMTPHost(), "7");
  EXPECT_EQ(e->GetSMTPPort(), "8");
  EXPECT_EQ(e->GetSMTPUser(), "9");
  EXPECT_EQ(e->GetSMTPPassword(), "10");
  EXPECT_EQ(e->GetStaticVersion(), "11");
  EXPECT_TRUE(e->IsGAEnabled());
  EXPECT_EQ(e->GetAdminEmail(), "13");
  EXPECT_EQ(e->GetAdminUser(), "14");
  EXPECT_EQ(e->GetAdminPassword(), "15");
}

TEST(EnvParseTest, GAEnabledOnlyForExactTrue) {
  // The last case shows that a later line can turn the flag off; `true # on` fails because the
  // text after the word belongs to the value.
  const std::pair<const char*, bool> cases[] = {
      {"GA_ENABLED=true", true},       {"GA_ENABLED=TRUE", false},
      {"GA_ENABLED=True", false},      {"GA_ENABLED=1", false},
      {"GA_ENABLED=yes", false},       {"GA_ENABLED=", false},
      {"GA_ENABLED=true # on", false}, {"GA_ENABLED=true\nGA_ENABLED=false", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(MustParse(text)->IsGAEnabled(), want) << text;
}

TEST(EnvParseTest, OverlongLineFailsAndExactLimitPasses) {
  // `STATIC_VERSION=` is 15 bytes long, so the line comes to exactly 65535 bytes, the longest one
  // accepted.
  std::string limit = "STATIC_VERSION=" + std::string(kMaxLineLength - 15, 'v');
  auto ok = Parse("APP_PORT=1\n" + limit + "\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->GetStaticVersion().size(), kMaxLineLength - 15);

  auto bad = Parse("APP_PORT=1\n" + std::string(70000, 'x') + "\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("longer than 65535"), std::string::npos);
}

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep concurrent runs and neighbouring tests out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-env-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::unsetenv("ENV_PATH");
  }
  std::filesystem::path dir_;
};

TEST_F(EnvFileTest, ReadsTheFileNamedByEnvPath) {
  std::ofstream(dir_ / "s.env") << "APP_PORT=4321\n";
  ::setenv("ENV_PATH", (dir_ / "s.env").c_str(), 1);
  auto e = Init();
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ((*e)->GetAppPort(), "4321");
}

TEST_F(EnvFileTest, EmptyEnvPathMeansTheDefaultPath) {
  ::setenv("ENV_PATH", "", 1);
  auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ / "a" / "b");
  // From a/b, `../../config/.env` leads to config/.env in the test's own directory. That file was
  // not created, so Init must fail, and the path in its message shows which file was tried.
  std::filesystem::current_path(dir_ / "a" / "b");
  auto e = Init();
  // Restored before the assertions: ASSERT_FALSE leaves the test on failure, and TearDown removes
  // the directory.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().Text().find("../../config/.env"), std::string::npos) << e.error().Text();
}

TEST_F(EnvFileTest, OpenAndReadErrorsNameThePath) {
  auto missing = ReadFile((dir_ / "nope.env").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("nope.env"), std::string::npos);
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos);

  // On Linux a directory can be opened for reading and it is read that fails, which reaches
  // ReadFile's second error branch.
  auto directory = ReadFile(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_NE(directory.error().Text().find("directory"), std::string::npos)
      << directory.error().Text();
}

}  // namespace
}  // namespace quillmere::env
