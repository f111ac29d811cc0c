#pragma once

// The difference between two texts line by line, as the revisions page
// shows a replaced text against the current one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::editor {

struct DiffLine {
  enum Kind { kSame, kRemoved, kAdded };
  Kind kind = kSame;
  std::string text;  // the line without its line end
};

// The lines that take `before` to `after`: kept ones as kSame, the others
// removed then added, in order, from a longest common subsequence of the
// lines between their common head and tail. A middle of more than
// kMaxDiffLines lines on either side is shown as removed whole and added
// whole (the work stays bounded).
inline constexpr std::size_t kMaxDiffLines = 2000;
std::vector<DiffLine> DiffLines(std::string_view before, std::string_view after);

}  // namespace quillmere::editor
