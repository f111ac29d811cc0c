// Which coding each Accept-Encoding value chooses, and that every form
// decodes to exactly the bytes it was made from.

#include "platform/http/encoding.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <random>
#include <string>
#include <vector>

namespace platform::http {
namespace {

// A table pairs header lines with the coding they must choose, and each row runs as a test of its
// own against ChooseCoding. The compressors are checked by a round trip: Bodies supplies the
// inputs, Compress encodes them, and the libraries' own decoders, wrapped in Gunzip and Unbrotli,
// must give the same bytes back. The wrappers assert nothing themselves; on an error they return a
// marker text that equals none of the bodies, so the caller's comparison fails and shows it. The
// inputs are the same on every run, and their order matters, because HtmlShrinks takes the last
// one.
struct ChoiceCase {
  const char* name;
  // The views point at string literals, which live as long as the program, so rows can be copied
  // freely.
  std::vector<std::string_view> lines;
  Coding want;
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, ChoosesTheCodingTheListAsksFor) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(ChooseCoding(c.lines), c.want);
}

constexpr Coding kId = Coding::kIdentity;
constexpr Coding kGz = Coding::kGzip;
constexpr Coding kBr = Coding::kBrotli;

// The lambda at the end turns a row's name into the test's name, so names must be unique and hold
// only letters and digits. Two rows traced: StarGivesIdentityWeight gives identity 900 through
// "*", gzip 500 and br 0, so identity wins with 900 over 500. RepeatedCodingKeepsItsHighestWeight
// has br at 1000 from the first line; the second line's 0 does not lower it, and gzip's 100 loses.
INSTANTIATE_TEST_SUITE_P(
    AcceptEncoding, Choice,
    ::testing::Values(
        // No line: the bare bytes; an empty line asks for no coding either.
        ChoiceCase{"NoHeader", {}, kId}, ChoiceCase{"EmptyValue", {""}, kId},
        ChoiceCase{"OnlySpaces", {"  \t "}, kId},
        // What browsers send: Brotli wins the tie with gzip.
        ChoiceCase{"Browser", {"gzip, deflate, br"}, kBr},
        ChoiceCase{"BrowserZstd", {"gzip, deflate, br, zstd"}, kBr},
        ChoiceCase{"GzipOnly", {"gzip"}, kGz}, ChoiceCase{"BrOnly", {"br"}, kBr},
        ChoiceCase{"XGzipIsGzip", {"x-gzip"}, kGz},
        // Letter case of the coding and of "q" does not matter.
        ChoiceCase{"UpperCase", {"GZIP"}, kGz}, ChoiceCase{"MixedCaseBr", {"Br"}, kBr},
        ChoiceCase{"UpperQ", {"gzip;Q=0.5, br;Q=0.4"}, kGz},
        // Weights decide, written every valid way.
        ChoiceCase{"GzipHeavier", {"br;q=0.5, gzip;q=0.9"}, kGz},
        ChoiceCase{"BrHeavier", {"gzip;q=0.5, br;q=1.0"}, kBr},
        ChoiceCase{"ThreeDecimals", {"gzip;q=0.501, br;q=0.5"}, kGz},
        ChoiceCase{"WeightOne", {"gzip;q=1.000, br;q=0.999"}, kGz},
        ChoiceCase{"ZeroWithDot", {"gzip;q=0., br"}, kBr},
        ChoiceCase{"SpacesAroundSemicolon", {"gzip ; q=0.9 , br ;q=0.1"}, kGz},
        ChoiceCase{"Tabs", {"\tbr\t;\tq=0.2\t,\tgzip;q=0.1"}, kBr},
        // q=0 refuses a coding.
        ChoiceCase{"GzipRefused", {"gzip;q=0"}, kId},
        ChoiceCase{"BothRefused", {"gzip;q=0, br;q=0.000"}, kId},
        ChoiceCase{"BrRefusedGzipTaken", {"br;q=0, gzip"}, kGz},
        // Identity competes only when it is given a weight.
        ChoiceCase{"IdentityHeavier", {"gzip;q=0.5, identity"}, kId},
        ChoiceCase{"IdentityLighter", {"gzip, identity;q=0.5"}, kGz},
        ChoiceCase{"IdentityTie", {"gzip, identity"}, kGz},
        ChoiceCase{"IdentityUnnamedLowWeight", {"gzip;q=0.001"}, kGz},
        // identity;q=0 with nothing the server has: the bare bytes anyway.
        ChoiceCase{"IdentityRefusedAlone", {"identity;q=0"}, kId},
        ChoiceCase{"IdentityRefusedGzipTaken", {"identity;q=0, gzip"}, kGz},
        ChoiceCase{"IdentityRefusedUnknownOnly", {"identity;q=0, deflate"}, kId},
        // "*" covers the codings the list does not name.
        ChoiceCase{"Star", {"*"}, kBr}, ChoiceCase{"StarRefused", {"*;q=0"}, kId},
        ChoiceCase{"StarLowBrNamed", {"*;q=0.1, gzip"}, kGz},
        ChoiceCase{"StarButBrRefused", {"br;q=0, *"}, kGz},
        ChoiceCase{"StarGivesIdentityWeight", {"*;q=0.9, gzip;q=0.5, br;q=0"}, kId},
        ChoiceCase{"StarRefusedIdentityNamed", {"*;q=0, identity"}, kId},
        ChoiceCase{"StarRefusedGzipNamed", {"*;q=0, gzip;q=0.3"}, kGz},
        // Unknown codings and broken elements are skipped, not the list.
        ChoiceCase{"UnknownOnly", {"deflate, compress, zstd"}, kId},
        ChoiceCase{"BadWeightSkipsElement", {"br;q=2, gzip;q=0.1"}, kGz},
        ChoiceCase{"OverOneSkipped", {"br;q=1.001, gzip;q=0.1"}, kGz},
        ChoiceCase{"FourDecimalsSkipped", {"br;q=0.5000, gzip;q=0.1"}, kGz},
        ChoiceCase{"LetterWeightSkipped", {"br;q=high, gzip;q=0.1"}, kGz},
        ChoiceCase{"NoEqualsSkipped", {"br;q, gzip;q=0.1"}, kGz},
        ChoiceCase{"EmptyWeightSkipped", {"br;q=, gzip;q=0.1"}, kGz},
        ChoiceCase{"BadNameSkipped", {"b r, gz/ip, gzip;q=0.2"}, kGz},
        ChoiceCase{"EmptyElements", {",, ,br,,"}, kBr},
        ChoiceCase{"OtherParameterIgnored", {"gzip;level=9"}, kGz},
        ChoiceCase{"BrokenParameterSkips", {"br;=1, gzip;q=0.3"}, kGz},
        // Several lines are one list.
        ChoiceCase{"TwoLines", {"gzip;q=0.2", "br;q=0.3"}, kBr},
        ChoiceCase{"RepeatedCodingKeepsItsHighestWeight", {"br", "br;q=0, gzip;q=0.1"}, kBr},
        ChoiceCase{"EmptyLineAndGzip", {"", "gzip"}, kGz},
        ChoiceCase{"IdentityOnSecondLine", {"gzip;q=0.5", "identity"}, kId}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

std::string Gunzip(const std::string& gz, std::size_t size) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // One byte more than expected, so that output that is too long shows: one extra byte makes the
  // strings differ, and more than that fails to fit and returns the marker. It also keeps the
  // buffer non-empty for an empty body.
  std::string out(size + 1, '\0');
  std::size_t got = 0;
  const auto r = libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &got);
  // Freed before the result is looked at, so both returns below release it.
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return "<not gzip>";
  out.resize(got);
  return out;
}

std::string Unbrotli(const std::string& br, std::size_t size) {
  std::string out(size + 1, '\0');
  // Holds the buffer's room on the way in and the decoded length on the way out; the resize below
  // depends on the latter.
  std::size_t got = out.size();
  const auto r =
      BrotliDecoderDecompress(br.size(), reinterpret_cast<const std::uint8_t*>(br.data()), &got,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return "<not brotli>";
  out.resize(got);
  return out;
}

// Bodies of every shape: empty, one byte, HTML, every byte value, bytes that
// do not compress, and a large page.
std::vector<std::string> Bodies() {
  std::vector<std::string> bodies = {"", "x", "<!doctype html><title>Блог</title><p>Привет</p>"};
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  bodies.push_back(all);
  // The standard fixes the sequence mt19937 yields for a given seed, so a failure on the noise can
  // be repeated anywhere.
  std::mt19937 random(7);
  // More than a single stored deflate block can carry (65,535 bytes), so the gzip form cannot be
  // one raw block.
  std::string noise(70'000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  bodies.push_back(noise);
  std::string page;
  // The articles differ only in their number, so nearly all of the page is repetition, which the
  // size limits in HtmlShrinks count on.
  for (int i = 0; i < 2000; ++i) {
    page += "<article class=\"card\"><h2><a href=\"/article/" + std::to_string(i) +
            "\">Статья номер " + std::to_string(i) + "</a></h2><p>Текст превью.</p></article>\n";
  }
  // Must stay the last body: HtmlShrinks fetches it with back().
  bodies.push_back(page);
  return bodies;
}

TEST(Compress, EveryFormDecodesToTheExactBytes) {
  for (const std::string& body : Bodies()) {
    // The bodies all differ in size, so the size in a failure message tells which one broke.
    SCOPED_TRACE(body.size());
    EXPECT_EQ(Compress(Coding::kIdentity, body), body);
    const std::string gz = Compress(Coding::kGzip, body);
    // An assertion that ends the test, because the lines below index the first two bytes and a
    // failed compression returns an empty string.
    ASSERT_GE(gz.size(), 18u);  // a gzip member's header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    // Without the cast, a signed char would hold 0x8b as -117 and never equal it.
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(Gunzip(gz, body.size()), body);
    const std::string br = Compress(Coding::kBrotli, body);
    // Even the empty body has a Brotli stream of at least one byte, so an empty result can only be
    // a failure.
    ASSERT_FALSE(br.empty());
    EXPECT_EQ(Unbrotli(br, body.size()), body);
  }
}

TEST(Compress, HtmlShrinks) {
  const std::string page = Bodies().back();
  // A round trip alone would also pass for a form that stores the data as it is; the limit of a
  // fifth shows that both coders really compress.
  EXPECT_LT(Compress(Coding::kGzip, page).size(), page.size() / 5);
  EXPECT_LT(Compress(Coding::kBrotli, page).size(), page.size() / 5);
}

TEST(IsCompressible, TextOfEveryKindAndNothingElse) {
  // The entries with a charset check that only the start of the type is compared, and "TEXT/PLAIN"
  // that letter case is ignored.
  for (std::string_view type :
       {"text/html; charset=utf-8", "text/css", "TEXT/PLAIN", "application/javascript",
        "application/json", "application/xml; charset=utf-8", "application/atom+xml",
        "image/svg+xml"}) {
    EXPECT_TRUE(IsCompressible(type)) << type;
  }
  // The empty type stands for an answer without a Content-Type: no prefix fits it, so it counts as
  // not compressible.
  for (std::string_view type :
       {"", "image/png", "image/jpeg", "application/octet-stream", "font/woff2", "video/mp4"}) {
    EXPECT_FALSE(IsCompressible(type)) << type;
  }
}

TEST(CodingName, TheContentEncodingTokens) {
  EXPECT_EQ(CodingName(Coding::kIdentity), "");
  EXPECT_EQ(CodingName(Coding::kGzip), "gzip");
  EXPECT_EQ(CodingName(Coding::kBrotli), "br");
}

}  // namespace
}  // namespace platform::http
