#include "internal/services/cache/generation_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "internal/services/cache/answers.hpp"
#include "internal/services/cache/cache.hpp"

namespace quillmere::cache {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class GenerationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "qm-generation-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    path_ = dir_ / "generation";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path path_;
};

// The file holds the token from the start, and every flush, kept entries or
// not, leaves the file with a new one equal to what the answers carry.
TEST_F(GenerationFileTest, EveryFlushWritesANewTokenBeforeItReturns) {
  const mode_t umask_was = ::umask(0077);
  auto with = WithGenerationFile(Init(), path_.string());
  ASSERT_TRUE(with) << with.error().Text();
  interfaces::ICache& cache = *with->cache;
  std::set<std::string> seen;
  const std::string first = Read(path_);
  EXPECT_EQ(first, TokenOf(*with->file));
  // NAME-GENERATION-YEAR: nothing nginx's comparison could split on.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("-0-" + std::to_string(ShownYear()))) << first;
  seen.insert(first);

  cache.Set("page", 1);
  cache.FlushAll();
  EXPECT_EQ(cache.Get("page"), nullptr);
  EXPECT_EQ(Read(path_), TokenOf(*with->file));
  EXPECT_TRUE(seen.insert(Read(path_)).second);

  const interfaces::ICache::Gen gen = cache.Generation();
  EXPECT_TRUE(cache.FlushAllKeeping({{"page", 2}}, gen));
  ASSERT_NE(cache.Get("page"), nullptr);
  EXPECT_EQ(Read(path_), TokenOf(*with->file));
  EXPECT_TRUE(seen.insert(Read(path_)).second);

  // A flush overtaken by another still writes the token of now.
  EXPECT_FALSE(cache.FlushAllKeeping({{"page", 3}}, gen));
  EXPECT_EQ(cache.Get("page"), nullptr);
  EXPECT_EQ(Read(path_), TokenOf(*with->file));
  EXPECT_TRUE(seen.insert(Read(path_)).second);
  EXPECT_EQ(cache.Generation(), 3u);
  // Readable by nginx's workers whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(umask_was);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Another process over the same file (a restart) never writes a token an
// earlier one wrote, though both start at generation 0.
TEST_F(GenerationFileTest, AnotherProcessHasTokensOfItsOwn) {
  auto one = WithGenerationFile(Init(), path_.string());
  ASSERT_TRUE(one);
  const std::string first = Read(path_);
  auto two = WithGenerationFile(Init(), path_.string());
  ASSERT_TRUE(two);
  EXPECT_NE(Read(path_), first);
  EXPECT_EQ(Read(path_), TokenOf(*two->file));
}

TEST_F(GenerationFileTest, AFileThatCannotBeWrittenStopsTheStart) {
  auto with = WithGenerationFile(Init(), (dir_ / "missing" / "generation").string());
  ASSERT_FALSE(with);
  EXPECT_NE(with.error().Text().find("NGINX_CACHE_GENERATION_FILE"), std::string::npos);
}

// A write that fails later removes the file, so that nginx stops keeping
// pages instead of keeping them under a token that no longer follows the
// changes; the next write that succeeds puts it back.
TEST_F(GenerationFileTest, AFailedWriteRemovesTheFile) {
  auto with = WithGenerationFile(Init(), path_.string());
  ASSERT_TRUE(with);
  const fs::path temp = path_.string() + ".tmp" + std::to_string(::getpid());
  fs::create_directory(temp);  // the temporary file cannot be opened now
  with->cache->FlushAll();
  EXPECT_FALSE(fs::exists(path_));
  fs::remove(temp);
  with->cache->FlushAll();
  EXPECT_EQ(Read(path_), TokenOf(*with->file));
}

// A link planted at the temporary name is not followed: the file it points
// at keeps its bytes, and the write fails as any other.
TEST_F(GenerationFileTest, ALinkAtTheTemporaryNameIsNotFollowed) {
  auto with = WithGenerationFile(Init(), path_.string());
  ASSERT_TRUE(with);
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "kept";
  const fs::path temp = path_.string() + ".tmp" + std::to_string(::getpid());
  fs::create_symlink(target, temp);
  with->cache->FlushAll();
  EXPECT_EQ(Read(target), "kept");
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace quillmere::cache
