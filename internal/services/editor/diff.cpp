// A line diff by the longest common subsequence, bounded in its work.

#include "internal/services/editor/diff.hpp"

#include <algorithm>
#include <cstdint>

namespace quillmere::editor {
namespace {

// The views point into `s`, so the text must outlive them. A final line end adds no empty line:
// "a\r\nb\r\n" and "a\nb" both give "a" and "b".
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::vector<DiffLine> DiffLines(std::string_view before, std::string_view after) {
  const std::vector<std::string_view> a = Lines(before), b = Lines(after);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  // Bounding the tail by what the head left over keeps the two from sharing a line. For "a", "a"
  // against "a" the head is 1, the tail stays 0, and one line is left as removed.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;

  std::vector<DiffLine> out;
  out.reserve(head + tail + n + m);
  for (std::size_t i = 0; i < head; ++i) out.push_back({DiffLine::kSame, std::string(a[i])});
  if (n > kMaxDiffLines || m > kMaxDiffLines) {
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({DiffLine::kRemoved, std::string(a[head + i])});
    }
    for (std::size_t j = 0; j < m; ++j) {
      out.push_back({DiffLine::kAdded, std::string(b[head + j])});
    }
  } else {
    // len[i][j]: the longest common subsequence of a's middle from i and
    // b's from j.
    std::vector<std::uint16_t> len((n + 1) * (m + 1), 0);
    // The table is flat with rows of m + 1 cells. The extra last row and column stay zero and
    // stand for an exhausted side. Lengths reach at most kMaxDiffLines, 2000, which fits 16 bits.
    auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return len[i * (m + 1) + j]; };
    // Filling from the end means the cells below and to the right are ready when each cell needs
    // them.
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1
                                              : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        out.push_back({DiffLine::kSame, std::string(a[head + i])});
        ++i, ++j;
      } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
        // A tie goes to removal, so a changed line shows the old text before the new one: for "b"
        // against "B" both cells are 0 and "b" is removed first.
        out.push_back({DiffLine::kRemoved, std::string(a[head + i])});
        ++i;
      } else {
        out.push_back({DiffLine::kAdded, std::string(b[head + j])});
        ++j;
      }
    }
  }
  // The common tail was left out of the table and is copied from `a` unchanged.
  for (std::size_t i = a.size() - tail; i < a.size(); ++i) {
    out.push_back({DiffLine::kSame, std::string(a[i])});
  }
  return out;
}

}  // namespace quillmere::editor
