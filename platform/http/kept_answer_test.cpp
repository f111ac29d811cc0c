// A kept answer's forms and validators, made from its bytes alone.

#include "platform/http/kept_answer.hpp"

#include <brotli/decode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/conditional.hpp"

namespace platform::http {
namespace {

std::string Page(int previews) {
  std::string page = "<!doctype html><html><body>";
  for (int i = 0; i < previews; ++i) {
    page += "<article><h2><a href=\"/article/a" + std::to_string(i) + "\">Заметка " +
            std::to_string(i) + "</a></h2><p>Короткое описание.</p></article>\n";
  }
  return page + "</body></html>";
}

std::string Decoded(Coding coding, const std::string& form, std::size_t size) {
  std::string out(size + 1, '\0');
  std::size_t got = 0;
  if (coding == Coding::kGzip) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    auto r = libdeflate_gzip_decompress(d, form.data(), form.size(), out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS) return "<bad gzip>";
  } else if (coding == Coding::kBrotli) {
    got = out.size();
    if (BrotliDecoderDecompress(form.size(), reinterpret_cast<const std::uint8_t*>(form.data()),
                                &got, reinterpret_cast<std::uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS)
      return "<bad brotli>";
  } else {
    return form;
  }
  out.resize(got);
  return out;
}

constexpr Coding kAll[] = {Coding::kIdentity, Coding::kGzip, Coding::kBrotli};

TEST(KeptAnswer, EveryFormDecodesToTheBytesAndHasATagOfItsOwn) {
  const std::string page = Page(200);
  KeptAnswer answer(page, "text/html; charset=utf-8");
  std::set<std::string> tags;
  for (Coding c : kAll) {
    Coding sent = Coding::kIdentity;
    const std::string& form = answer.Form(c, sent);
    EXPECT_EQ(sent, c);  // a page of text shrinks in every coding
    EXPECT_EQ(Decoded(sent, form, page.size()), page);
    if (c != Coding::kIdentity) {
      EXPECT_LT(form.size(), page.size() / 4);
    }
    const std::string tag(answer.ETag(sent));
    EXPECT_TRUE(tag.starts_with('"') && tag.ends_with('"')) << tag;
    tags.insert(tag);
  }
  EXPECT_EQ(tags.size(), 3u);
  EXPECT_EQ(answer.body(), page);
  EXPECT_EQ(answer.content_type(), "text/html; charset=utf-8");
}

TEST(KeptAnswer, TagsComeFromTheBytesAlone) {
  // Two answers of the same bytes (another process, another instance, after
  // a restart) agree on every tag; one byte more changes every tag.
  const std::string page = Page(20);
  KeptAnswer one(page, "text/html"), two(page, "text/html", 12345), other(page + " ", "text/html");
  for (Coding c : kAll) {
    EXPECT_EQ(one.ETag(c), two.ETag(c));
    for (Coding d : kAll) EXPECT_NE(one.ETag(c), other.ETag(d));
  }
}

TEST(KeptAnswer, BytesThatDoNotShrinkGoOutAsTheyAre) {
  std::mt19937 random(3);
  std::string noise(4096, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());
  for (const std::string& body : {noise, std::string("x"), std::string()}) {
    KeptAnswer answer(body, "application/octet-stream");
    for (Coding c : kAll) {
      Coding sent = Coding::kGzip;
      EXPECT_EQ(answer.Form(c, sent), body);
      EXPECT_EQ(sent, Coding::kIdentity);
    }
  }
}

TEST(KeptAnswer, ConcurrentFirstAsksShareOneForm) {
  const std::string page = Page(300);
  KeptAnswer answer(page, "text/html");
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      Coding sent;
      seen[i] = &answer.Form(i % 2 ? Coding::kGzip : Coding::kBrotli, sent);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 2]);
  EXPECT_NE(seen[0], seen[1]);
}

TEST(KeptAnswer, ASameSecondDateProvesNothingUntilTheClockMovesOn) {
  const std::time_t t = 1'700'000'000;
  struct Case {
    const char* what;
    bool weak;
    std::time_t now;
    std::string text;
    std::time_t current_since;
  };
  const std::vector<Case> cases = {
      // A date of its own: sent as it is, and a copy of that date is current.
      {"firm date", false, t, HttpDate(t), t},
      {"firm date later", false, t + 9, HttpDate(t), t},
      // Made in the second its predecessor went: within that second the date
      // is sent but proves nothing; from the next second on, the next second
      // is sent, and proves this copy.
      {"weak date, same second", true, t, HttpDate(t), t + 1},
      {"weak date, a second on", true, t + 1, HttpDate(t + 1), t + 1},
      {"weak date, later", true, t + 60, HttpDate(t + 1), t + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptAnswer answer("body", "text/plain", t, c.weak);
    const KeptAnswer::Date d = answer.LastModified(c.now);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.current_since, c.current_since);
  }
  KeptAnswer undated("body", "text/plain");
  EXPECT_EQ(undated.LastModified(t).text, "");
  EXPECT_EQ(undated.LastModified(t).current_since, 0);
}

TEST(KeptAnswer, LargeFormsAreKeptInASealedFileOfTheirBytes) {
  const std::string page = Page(3000);
  ASSERT_GE(page.size(), KeptAnswer::kFileBytes);
  KeptAnswer answer(page, "text/html");
  const int fd = answer.File(Coding::kIdentity);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(answer.File(Coding::kIdentity), fd);  // made once
  const int seals = ::fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
  std::string read(page.size() + 1, '\0');
  const ssize_t n = ::pread(fd, read.data(), read.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(page.size()));
  read.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(read == page);
  // Writing to it fails: the bytes a send reads never change.
  EXPECT_LT(::pwrite(fd, "x", 1, 0), 0);
  // The compressed forms of this page are small: no file.
  Coding sent;
  answer.Form(Coding::kBrotli, sent);
  EXPECT_EQ(answer.File(sent), -1);
  KeptAnswer small("small", "text/plain");
  EXPECT_EQ(small.File(Coding::kIdentity), -1);
}

// An answer that replaces another makes at once the forms and files the
// other had made (those its readers asked for), and only those; each is
// what that answer would make on its first request.
TEST(KeptAnswer, AReplacementMakesTheFormsItsEarlierAnswerHad) {
  const std::string large = Page(3000), small = Page(20);
  struct Case {
    const char* name;
    std::vector<Coding> asked;  // of the earlier answer, each sent from its file
  };
  const Case cases[] = {
      {"nothing asked", {}},
      {"identity", {Coding::kIdentity}},
      {"brotli", {Coding::kBrotli}},
      {"gzip and brotli", {Coding::kGzip, Coding::kBrotli}},
  };
  for (const std::string* bytes : {&large, &small}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bytes == &large ? ", large" : ", small"));
      KeptAnswer earlier(*bytes + "<!-- earlier -->", "text/html");
      for (Coding coding : c.asked) {
        Coding sent;
        earlier.Form(coding, sent);
        earlier.File(sent);
      }
      KeptAnswer later(*bytes, "text/html");
      later.MakeFormsOf(earlier);
      for (Coding coding : kAll) {
        const bool asked = coding == Coding::kIdentity ||
                           std::find(c.asked.begin(), c.asked.end(), coding) != c.asked.end();
        EXPECT_EQ(later.Made(coding), asked);
        if (!asked) continue;
        Coding sent, fresh_sent;
        KeptAnswer fresh(*bytes, "text/html");
        const std::string& form = later.Form(coding, sent);
        EXPECT_TRUE(form == fresh.Form(coding, fresh_sent));
        EXPECT_EQ(sent, fresh_sent);
        EXPECT_EQ(later.ETag(sent), fresh.ETag(fresh_sent));
        const bool filed = std::find(c.asked.begin(), c.asked.end(), coding) != c.asked.end();
        EXPECT_EQ(later.Filed(sent), filed);
        if (filed) {
          EXPECT_EQ(later.File(sent) >= 0, form.size() >= KeptAnswer::kFileBytes);
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::http
