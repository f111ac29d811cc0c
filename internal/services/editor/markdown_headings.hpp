#pragma once

// Long articles: every heading of a parsed Markdown text gets a stable
// anchor, and a text with enough headings opens with a table of contents.

#include <cmark-gfm.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::editor {

// A text with at least this many headings opens with a table of contents.
inline constexpr std::size_t kContentsMinHeadings = 3;

// The anchor of a heading: its text spelt as an article's address is from
// a title (helpers::Slug), "razdel" when that spells nothing, then made
// unique against `taken` by "-2", "-3", ... and added to it. An anchor that
// would look like a footnote's ("fn-...", "fnref-...") gets "h-" in front.
std::string HeadingAnchor(std::string_view text, std::set<std::string>& taken);

// The ids the article page already has around the article's text; no
// heading anchor takes one of them.
std::set<std::string> PageIds();

struct FreeNode {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using OwnedNode = std::unique_ptr<cmark_node, FreeNode>;

// Gives every heading of `doc` an id (HeadingAnchor, in the order of the
// text) and, with kContentsMinHeadings or more, puts a table of contents
// first: a <nav class="toc"> of nested lists by the headings' levels, each
// entry linking to its heading. Each heading is replaced in the tree by a
// block that writes the same <hN> with its id around the same inline
// content. The replaced heading nodes are returned: the inline content
// still refers to their text, so they must outlive the render of `doc`.
std::vector<OwnedNode> AnchorHeadings(cmark_node* doc);

}  // namespace quillmere::editor
