/*
 * Checks path cleaning and the two content type lookups by calling them directly with fixed
 * inputs, with no server and no files on disk. The tests share no state, so they can run in any
 * order. Two of them loop over tables, where a new case is one more row; a row that fails is
 * reported with its input and the rows after it still run.
 */
#include "platform/http/detail/static_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http::detail {
namespace {

TEST(CleanPath, DecodesAndNeverLeavesTheRoot) {
  struct Case {
    std::string raw;
    std::string clean;
    bool nul;
  };
  // The two expected paths with a NUL byte are built with an explicit length, or they would end at
  // that byte. The "/..%00" row shows that ".." followed by a NUL is an ordinary name and is kept,
  // not resolved.
  const std::vector<Case> cases = {
      {"/", "/", false},
      {"", "/", false},
      {"/style.css", "/style.css", false},
      {"/css//site.css", "/css/site.css", false},
      {"/css/./site.css", "/css/site.css", false},
      {"/css/../site.css", "/site.css", false},
      {"/../etc/passwd", "/etc/passwd", false},
      {"/../../../etc/passwd", "/etc/passwd", false},
      {"/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd", false},
      {"/%2E%2E%2Fetc%2Fpasswd", "/etc/passwd", false},
      {"/a/b/../../../x", "/x", false},
      {"/dir/", "/dir", false},
      {"/a%20b.txt", "/a b.txt", false},
      {"/a%zzb", "/a%zzb", false},
      {"/a%2", "/a%2", false},
      {"/x%00.css", std::string("/x\0.css", 7), true},
      {"/..%00", std::string("/..\0", 4), true},
      {"/...", "/...", false},
      {"/a/..", "/", false},
  };
  for (const Case& c : cases) {
    bool nul = false;
    EXPECT_EQ(CleanPath(c.raw, nul), c.clean) << c.raw;
    EXPECT_EQ(nul, c.nul) << c.raw;
  }
}

TEST(ContentTypeByExtension, KnowsCommonTypesInAnyCase) {
  EXPECT_EQ(ContentTypeByExtension("/css/site.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("/x/APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("a.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeByExtension("a.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeByExtension("a.unknownext"), "");
  // The only dot is in the directory's name, which must not give the file a type.
  EXPECT_EQ(ContentTypeByExtension("/dir.css/README"), "");
  EXPECT_EQ(ContentTypeByExtension("noext"), "");
}

TEST(SniffContentType, FollowsTheSniffingTable) {
  using namespace std::string_literals;
  // Rows with a NUL byte carry the s suffix, or the string would end at the first one. "<pre>"
  // must stay plain text although it begins like "<P", and the MP4 row is exactly as long as its
  // first four bytes say: 0x18 is 24.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"Привет", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"\n<HTML>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"wOF2\0\1\0\0"s, "font/woff2"},
      {"wOFF\0\1\0\0"s, "font/woff"},
      {"PK\x03\x04rest"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\xEF\xBB\xBFtext"s, "text/plain; charset=utf-8"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x01\x02\x03binary"s, "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(SniffContentType(data), want) << data;
}

}  // namespace
}  // namespace platform::http::detail
