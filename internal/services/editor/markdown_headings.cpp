// Heading anchors and the table of contents of a parsed Markdown text.

#include "internal/services/editor/markdown_headings.hpp"

#include <string>
#include <utility>

#include "internal/helpers/translit.hpp"

namespace quillmere::editor {
namespace {

// The text a reader sees in `node`: texts and code spans, breaks as spaces;
// raw HTML, images and footnote references give nothing.
void AppendPlain(cmark_node* node, std::string& out) {
  // Reads the tree without changing it, so AnchorHeadings can collect the text before it moves the
  // same children into the new block.
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* s = cmark_node_get_literal(c)) out.append(s);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out.push_back(' ');
        break;
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_IMAGE:
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        break;
      default:
        // Emphasis, links and other containers hold their text in child nodes, hence the
        // recursion: "Первый *раздел*" gives "Первый раздел".
        AppendPlain(c, out);
    }
  }
}

// Heading text comes from parsed nodes, where an entity such as "&amp;" is already a bare "&", so
// it has to be escaped again before it goes into the contents. One pass over the input means that
// the "&" of an added entity is not escaped twice.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Heading {
  int level;
  std::string anchor;
  std::string text;
};

// Needs at least one heading, since front() is read at once. An entry's <li> stays open until the
// next heading shows whether a nested list belongs inside it. For levels 2, 3, 3, 2, 4 the stack
// goes [2], [2,3], [2,3], [2], [2,4].
std::string Contents(const std::vector<Heading>& headings) {
  std::string out =
      "<nav class=\"toc\" aria-labelledby=\"toc-title\">\n"
      "<p class=\"toc__title\" id=\"toc-title\">Содержание</p>\n<ol>";
  std::vector<int> levels{headings.front().level};
  for (std::size_t i = 0; i < headings.size(); ++i) {
    const Heading& h = headings[i];
    if (i > 0) {
      // The outermost list is never popped, so headings shallower than the first one become its
      // siblings: 3, 2, 1 gives one flat list.
      while (levels.size() > 1 && h.level < levels.back()) {
        out += "</li></ol>";
        levels.pop_back();
      }
      // A skipped level nests by one list, not two. After levels 2, 4, 3 the pop leaves [2], so
      // the 3 opens a second <ol> inside the same item.
      if (h.level > levels.back()) {
        out += "<ol>";
        levels.push_back(h.level);
      } else {
        out += "</li>\n";
      }
    }
    out += "<li><a href=\"#" + h.anchor + "\">" + EscapeHTML(h.text) + "</a>";
  }
  out += "</li>";
  // Each nested list sits in an item of its parent, so both are closed together; the outermost
  // list has no parent item and is closed below.
  for (; levels.size() > 1; levels.pop_back()) out += "</ol></li>";
  out += "</ol>\n</nav>\n";
  return out;
}

}  // namespace

std::set<std::string> PageIds() { return {"content", "sidebar-new", "sidebar-tags", "toc-title"}; }

std::string HeadingAnchor(std::string_view text, std::set<std::string>& taken) {
  std::string base = helpers::Slug(text);
  if (base.empty()) base = "razdel";
  // Done before the uniqueness loop, so that the prefixed form is the one checked against `taken`.
  if (base == "fn" || base == "fnref" || base.starts_with("fn-") || base.starts_with("fnref-")) {
    base = "h-" + base;
  }
  std::string anchor = base;
  // The number is put after `base`, not after the last try, which gives "x-2", "x-3" and not
  // "x-2-3".
  for (int n = 2; taken.contains(anchor); ++n) anchor = base + "-" + std::to_string(n);
  taken.insert(anchor);
  return anchor;
}

std::vector<OwnedNode> AnchorHeadings(cmark_node* doc) {
  // Collected first: the tree is changed only after the walk.
  std::vector<cmark_node*> found;
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING) {
      found.push_back(node);
    }
  }
  cmark_iter_free(iter);

  // One set serves the whole text, so the order of the headings decides which of two equal ones
  // gets the bare anchor.
  std::set<std::string> taken = PageIds();
  std::vector<Heading> headings;
  std::vector<OwnedNode> replaced;
  for (cmark_node* h : found) {
    Heading entry;
    entry.level = cmark_node_get_heading_level(h);
    AppendPlain(h, entry.text);
    entry.anchor = HeadingAnchor(entry.text, taken);
    const std::string tag = "h" + std::to_string(entry.level);

    cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
    cmark_node_set_on_enter(block, ("<" + tag + " id=\"" + entry.anchor + "\">").c_str());
    cmark_node_set_on_exit(block, ("</" + tag + ">").c_str());
    // Unlinking makes the next child the first one, so the loop moves the children in order and
    // ends when the heading is empty.
    while (cmark_node* c = cmark_node_first_child(h)) {
      cmark_node_unlink(c);
      cmark_node_append_child(block, c);
    }
    // cmark unlinks the old node here without freeing it; from the next line on, the returned
    // vector owns it.
    cmark_node_replace(h, block);
    replaced.emplace_back(h);
    headings.push_back(std::move(entry));
  }

  if (headings.size() >= kContentsMinHeadings) {
    cmark_node* toc = cmark_node_new(CMARK_NODE_HTML_BLOCK);
    cmark_node_set_literal(toc, Contents(headings).c_str());
    if (cmark_node* first = cmark_node_first_child(doc)) {
      cmark_node_insert_before(first, toc);
    } else {
      cmark_node_append_child(doc, toc);
    }
  }
  return replaced;
}

}  // namespace quillmere::editor
