#pragma once

// Private to platform/view: where a render writes its bytes.
// Nothing outside this folder includes it, except this folder's tests, the
// fuzz target and the benchmark.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform::view::detail {

// A cursor into the output string's own bytes. The string is grown ahead
// of the writes (to the size the caller expects, then by doubling; the new
// room is not filled), so a write is a bounds check and a copy; when the
// sink ends, the string is cut back to what was written. Nothing else may
// touch the string meanwhile.
class Sink {
 public:
  // Padded copies may write this many bytes past their end, and read as
  // many past the end of their source.
  static constexpr std::size_t kPad = 16;
  static_assert(kPad >= 8, "AppendShort writes 8 bytes");

  // Writes after what `s` holds; `expect` is how many bytes are likely.
  explicit Sink(std::string& s, std::size_t expect = 0) : s_(s) {
    const std::size_t start = s.size();
    Extend(s_, start + std::max(expect, kMinRoom) + kPad);
    cur_ = s_.data() + start;
    end_ = s_.data() + s_.size() - kPad;
  }
  ~Sink() { s_.resize(Written()); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  using value_type = char;  // for std::back_inserter

  void append(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      Grow(n);
    if (n != 0) std::memcpy(cur_, p, n);
    cur_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(char c) {
    if (cur_ == end_) [[unlikely]]
      Grow(1);
    *cur_++ = c;
  }

  // Appends the first `n` (at most 8) of the 8 bytes at `p` with one copy.
  void AppendShort(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      Grow(n);
    std::memcpy(cur_, p, 8);
    cur_ += n;
  }

  // How many bytes the string holds so far, those before the sink included.
  std::size_t Written() const { return static_cast<std::size_t>(cur_ - s_.data()); }

  // Appends again the `n` bytes written from `at` on (at + n <= Written()).
  [[gnu::always_inline]] void AppendWritten(std::size_t at, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      Grow(n);
    // The source is read in whole blocks too: what lies past its end was
    // written after it, or is room within the string; a block stored here
    // may overwrite that part of a later block's source, but never the
    // bytes that count, which all lie before the cursor.
    CopyBlocks(s_.data() + at, n);
  }

  // Copies the `n` bytes at `p` as `N` whole blocks of kPad bytes, which
  // cover them (n <= N * kPad) and may all be read: a short run of text in
  // one copy, the static text of a template step with no loop.
  template <std::size_t N>
  [[gnu::always_inline]] void AppendBlocks(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < N * kPad) [[unlikely]]
      Grow(N * kPad);
    char* const d = cur_;
#ifdef __SSE2__
    for (std::size_t i = 0; i < N; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i * kPad),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * kPad)));
    }
#else
    std::memcpy(d, p, n);
#endif
    cur_ = d + n;
  }

  // Copies `n` bytes from `p`, which may be read up to the next multiple of
  // kPad bytes past it, and at least kPad: a few wide copies instead of a
  // call, for the static text of templates, which is stored padded. With
  // no bytes to copy it still copies one block, which lands in the room
  // beyond the cursor and is not counted.
  [[gnu::always_inline]] void AppendPadded(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      Grow(n);
    CopyBlocks(p, n);
  }

 private:
  static constexpr std::size_t kMinRoom = 256;

  // Copies `n` bytes from `p` in blocks of kPad bytes, at least one, into
  // the room at the cursor.
  [[gnu::always_inline]] void CopyBlocks(const char* p, std::size_t n) {
    char* const d = cur_;  // a local, so the stores cannot change it
#ifdef __SSE2__
    std::size_t i = 0;
    do {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      i += kPad;
    } while (i < n);
#else
    std::memcpy(d, p, n);
#endif
    cur_ = d + n;
  }

  [[gnu::noinline]] void Grow(std::size_t n) {
    const std::size_t used = Written();
    Extend(s_, std::max(s_.size() * 2, used + n + kPad));
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size() - kPad;
  }

  // Makes `s` `n` bytes long without filling what is new: the sink writes
  // every byte before it is part of the output, and cuts the rest off.
  static void Extend(std::string& s, std::size_t n) {
    s.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
  }

  std::string& s_;
  char* cur_;
  char* end_;  // kPad bytes before the end of the string
};

}  // namespace platform::view::detail
