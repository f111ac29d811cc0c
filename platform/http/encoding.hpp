#pragma once

// Content codings: which one a client's Accept-Encoding lines choose, and
// the whole-buffer compressors that make the gzip and Brotli forms of an
// answer. Nothing here keeps state between calls but a compressor per thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::http {

// The codings an answer may go out in.
enum class Coding : std::uint8_t { kIdentity = 0, kGzip = 1, kBrotli = 2 };
inline constexpr int kCodingCount = 3;

// The Content-Encoding token of a coding; "" for identity.
std::string_view CodingName(Coding coding);

// The coding to send, by the request's Accept-Encoding lines (each line as
// the client sent it; several lines count as one list). The rules:
//   - no line at all: identity (a client that asks for nothing gets the bare
//     bytes);
//   - each element is a coding with an optional weight ("br;q=0.8"); names
//     and the "q" are matched without regard to letter case, "x-gzip" is
//     gzip, unknown codings and malformed elements are skipped, a weight
//     that is not a valid qvalue skips its element;
//   - "*" gives its weight to every coding the list does not name,
//     identity included;
//   - of gzip and Brotli, the one with the higher weight above 0 wins, Brotli
//     on a tie; identity wins over them only with a strictly higher weight
//     of its own (named, or through "*"): a coding that is asked for by name
//     beats the implicit acceptance of identity;
//   - when nothing acceptable is left (identity;q=0 without another coding
//     the server has), identity all the same: the answer goes out rather than
//     a 406.
Coding ChooseCoding(std::span<const std::string_view> accept_encoding_lines);

// Whether answers of this Content-Type are worth compressing: text of every
// kind and the formats made of it (scripts, JSON, XML, Atom, SVG).
bool IsCompressible(std::string_view content_type);

// The levels the kept forms are made with (chosen by measurement, see
// bench/README.md): fast enough that a page's forms cost less than its
// build, within a few per cent of the best ratio on HTML.
inline constexpr int kGzipLevel = 6;
inline constexpr int kBrotliQuality = 5;

// `data` in `coding` (identity: a copy), made at the levels above. The gzip
// form is a complete gzip member (RFC 1952), the Brotli form a complete
// stream (RFC 7932); each decodes to exactly `data`. Thread-safe.
std::string Compress(Coding coding, std::string_view data);

}  // namespace platform::http
