// Accept-Encoding read by its list grammar (codings with weights), and the
// gzip and Brotli compressors the kept forms of an answer are made with.

#include "platform/http/encoding.hpp"

#include <brotli/encode.h>
#include <libdeflate.h>

#include <memory>

#include "platform/core/text.hpp"

namespace platform::http {
namespace {

using text::IEquals;

// Each header line is split at its commas, and every piece goes through ReadElement, which notes
// in one shared Weights the highest weight seen for each coding it knows. ChooseCoding compares
// the weights only after the last line, so the order of lines and elements never changes the
// answer. Weights are whole thousandths, which makes the comparisons exact, and -1 (not named)
// stays apart from 0 (refused). Compress works on whole buffers: it reserves the library's
// worst-case size, compresses, then cuts the string to what was written. An empty gzip or Brotli
// result means failure, since even empty data has a non-empty form.
bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

// Letters and digits are compared as ranges, so the locale has no say. Separators such as "/" and
// the space are not in the set, which is why "gz/ip" and "b r" are no coding names.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A qvalue in thousandths: "0", "0.5", "1", "1.000"; -1 when malformed.
int ParseQvalue(std::string_view v) {
  // The longest valid form, "0.000", has five characters, so "0.5000" is malformed here rather
  // than rounded.
  if (v.empty() || v.size() > 5) return -1;
  if (v[0] != '0' && v[0] != '1') return -1;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.') return -1;
  int frac = 0, digits = 0;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return -1;
    frac = frac * 10 + (c - '0');
    ++digits;
  }
  // Pads to three decimals: "0.5" has frac 5, then 50, then 500; "0." has no digits and stays 0.
  for (; digits < 3; ++digits) frac *= 10;
  if (whole == 1 && frac != 0) return -1;
  return whole * 1000 + frac;
}

// Weights in thousandths; -1: not named.
struct Weights {
  int gzip = -1;
  int br = -1;
  int identity = -1;
  int star = -1;
};

// A repeated coding can only raise its weight: after "br" (1000), "br;q=0" changes nothing. The
// first 0 does replace -1, so a refusal is remembered.
void Note(int& slot, int q) {
  if (q > slot) slot = q;
}

// One list element: a coding and its parameters. Malformed ones leave no mark.
void ReadElement(std::string_view element, Weights& w) {
  std::size_t semi = element.find(';');
  std::string_view name = Trim(element.substr(0, semi));
  if (!IsToken(name)) return;
  int q = 1000;
  while (semi != std::string_view::npos) {
    std::string_view rest = element.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = Trim(rest.substr(0, semi));
    // `semi` was just found in `rest`, so `element` must move there before the next round cuts at
    // it.
    element = rest;
    std::size_t eq = param.find('=');
    // Drops the whole element, not just the parameter; "br;" ends here too, its last parameter
    // being empty.
    if (eq == std::string_view::npos) return;
    std::string_view key = param.substr(0, eq);
    std::string_view value = param.substr(eq + 1);
    if (!IsToken(key)) return;
    if (IEquals(key, "q")) {
      q = ParseQvalue(value);
      if (q < 0) return;
    }
  }
  if (IEquals(name, "gzip") || IEquals(name, "x-gzip")) {
    Note(w.gzip, q);
  } else if (IEquals(name, "br")) {
    Note(w.br, q);
  } else if (IEquals(name, "identity")) {
    Note(w.identity, q);
  } else if (name == "*") {
    Note(w.star, q);
  }
}

}  // namespace

std::string_view CodingName(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kBrotli:
      return "br";
    case Coding::kIdentity:
      break;
  }
  return "";
}

Coding ChooseCoding(std::span<const std::string_view> lines) {
  if (lines.empty()) return Coding::kIdentity;
  Weights w;
  for (std::string_view line : lines) {
    while (true) {
      std::size_t comma = line.find(',');
      ReadElement(line.substr(0, comma), w);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  // A coding's own weight hides the one from "*", even when it is 0. "*;q=0.1, gzip" gives gzip
  // 1000, and br and identity 100 each.
  const int gzip = w.gzip >= 0 ? w.gzip : w.star;
  const int br = w.br >= 0 ? w.br : w.star;
  // Identity named, or given a weight by "*": it competes; otherwise it is
  // acceptable but asked for by no one.
  const int identity = w.identity >= 0 ? w.identity : w.star;
  const Coding best = br >= gzip ? Coding::kBrotli : Coding::kGzip;
  const int best_q = br >= gzip ? br : gzip;
  // Covers both 0 (refused) and -1 (neither named nor reached by "*").
  if (best_q <= 0) return Coding::kIdentity;
  if (identity > best_q) return Coding::kIdentity;
  return best;
}

bool IsCompressible(std::string_view type) {
  for (std::string_view prefix : {"text/", "application/javascript", "application/json",
                                  "application/xml", "application/atom+xml", "image/svg+xml"}) {
    if (text::IStartsWith(type, prefix)) return true;
  }
  return false;
}

std::string Compress(Coding coding, std::string_view data) {
  std::string out;
  if (coding == Coding::kGzip) {
    struct Free {
      void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    // A libdeflate compressor must not be used by two threads at once, so each thread allocates
    // its own at its first gzip call and frees it when it ends.
    thread_local std::unique_ptr<libdeflate_compressor, Free> compressor(
        libdeflate_alloc_compressor(kGzipLevel));
    if (!compressor) return out;
    out.resize(libdeflate_gzip_compress_bound(compressor.get(), data.size()));
    std::size_t n = libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(),
                                             out.size());
    out.resize(n);
    out.shrink_to_fit();
    return out;
  }
  if (coding == Coding::kBrotli) {
    std::size_t bound = BrotliEncoderMaxCompressedSize(data.size());
    // Brotli reports a bound of 0 when the size would overflow.
    if (bound == 0) return out;
    out.resize(bound);
    // In: the room in `out`; out: the bytes written.
    std::size_t n = bound;
    if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &n,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
      n = 0;
    }
    out.resize(n);
    out.shrink_to_fit();
    return out;
  }
  out.assign(data);
  return out;
}

}  // namespace platform::http
