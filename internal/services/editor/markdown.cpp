// Markdown to HTML through cmark-gfm, and the check for a highlighted code
// block.

#include "internal/services/editor/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "internal/helpers/translit.hpp"
#include "internal/services/editor/markdown_images.hpp"
#include "platform/core/text.hpp"

namespace quillmere::editor {
namespace {

constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_FOOTNOTES;
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink"};

struct Heading {
  int level = 0;
  std::string text;  // plain
  std::string id;
};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// The plain text of a node: its text and code pieces, in order.
std::string PlainText(cmark_node* node) {
  std::string out;
  cmark_iter* it = cmark_iter_new(node);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it);
    const cmark_node_type t = cmark_node_get_type(n);
    if (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE) {
      if (const char* lit = cmark_node_get_literal(n)) out += lit;
    } else if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
      out += ' ';
    }
  }
  cmark_iter_free(it);
  return std::string(platform::text::TrimSpace(out));
}

// Each heading of the document given an anchor from its text (spelt as
// addresses are, "razdel" when it spells nothing; "-2", "-3" after a
// repeat): the heading becomes a custom block that writes the same element
// with the id. The headings, in order, for the table of contents.
std::vector<Heading> AnchorHeadings(cmark_node* doc,
                                    std::vector<std::unique_ptr<cmark_node, NodeFree>>& gone) {
  std::vector<cmark_node*> nodes;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_HEADING) {
      nodes.push_back(n);
    }
  }
  cmark_iter_free(it);

  std::vector<Heading> out;
  // The ids the article page has around the text are never a heading's.
  std::set<std::string> taken = {"content", "sidebar-new", "sidebar-tags", "toc-title"};
  for (cmark_node* h : nodes) {
    Heading head;
    head.level = cmark_node_get_heading_level(h);
    head.text = PlainText(h);
    std::string base = helpers::Slug(head.text);
    if (base.empty()) base = "razdel";
    // Nor are the footnotes' ("fn-1", "fnref-1").
    if (base == "fn" || base == "fnref" || base.starts_with("fn-") || base.starts_with("fnref-")) {
      base = "h-" + base;
    }
    head.id = base;
    for (int n = 2; taken.contains(head.id); ++n) head.id = base + "-" + std::to_string(n);
    taken.insert(head.id);

    cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
    const std::string tag = "h" + std::to_string(head.level);
    cmark_node_set_on_enter(block, ("<" + tag + " id=\"" + head.id + "\">").c_str());
    cmark_node_set_on_exit(block, ("</" + tag + ">").c_str());
    // A custom block holds blocks: the heading's inline content goes into a
    // custom inline node inside it.
    cmark_node* line = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
    cmark_node_append_child(block, line);
    while (cmark_node* child = cmark_node_first_child(h)) {
      cmark_node_unlink(child);
      cmark_node_append_child(line, child);
    }
    cmark_node_insert_before(h, block);
    // The moved text still points into the heading's own buffer: the
    // heading is unlinked, and freed only once the document is rendered.
    cmark_node_unlink(h);
    gone.emplace_back(h);
    out.push_back(std::move(head));
  }
  return out;
}

// The table of contents of `headings`: a list of links to their anchors,
// each marked with its level.
std::string Contents(const std::vector<Heading>& headings) {
  std::string out =
      "<nav class=\"toc\" aria-labelledby=\"toc-title\">\n<p class=\"toc__title\" "
      "id=\"toc-title\">Содержание</p>\n<ol class=\"toc__list\">\n";
  int top = 6;
  for (const Heading& h : headings) top = std::min(top, h.level);
  for (const Heading& h : headings) {
    out += "<li class=\"toc__item toc__item--" + std::to_string(h.level - top + 1) +
           "\"><a href=\"#" + h.id + "\">" + platform::text::EscapeHtml(h.text) + "</a></li>\n";
  }
  out += "</ol>\n</nav>\n";
  return out;
}

}  // namespace

std::string MarkdownToHTML(std::string_view markdown, const ImageWriter* images, bool first_lazy) {
  // The extensions' registry is global; it is filled once, then only read.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  std::vector<std::unique_ptr<cmark_node, NodeFree>> gone;
  const std::vector<Heading> headings = AnchorHeadings(doc.get(), gone);
  if (images) WriteImages(doc.get(), *images, first_lazy);
  char* html =
      cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out = headings.size() >= kContentsFrom ? Contents(headings) : std::string();
  out += html ? html : "";
  // The footnotes' links back speak the site's language.
  constexpr std::string_view kBack = " aria-label=\"Back to content\"";
  for (std::size_t at = out.find(kBack); at != std::string::npos; at = out.find(kBack, at)) {
    out.replace(at, kBack.size(), " aria-label=\"Вернуться к тексту\"");
  }
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

bool HasHighlightedCode(std::string_view html) {
  return html.find("<code class=\"language-") != std::string_view::npos;
}

}  // namespace quillmere::editor
