// Markdown to HTML through cmark-gfm, and the check for a highlighted code
// block.

#include "internal/services/editor/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/services/editor/markdown_headings.hpp"

namespace quillmere::editor {
namespace {

constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_FOOTNOTES;
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink"};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// The way back from a footnote is labelled in the site's language.
void LocalizeFootnotes(std::string& html) {
  constexpr std::string_view kFrom = "aria-label=\"Back to content\"";
  constexpr std::string_view kTo = "aria-label=\"Назад к тексту\"";
  for (std::size_t at = html.find(kFrom); at != std::string::npos;
       at = html.find(kFrom, at + kTo.size())) {
    html.replace(at, kFrom.size(), kTo);
  }
}

}  // namespace

std::string MarkdownToHTML(std::string_view markdown) {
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
  std::vector<OwnedNode> headings = AnchorHeadings(doc.get());
  char* html =
      cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out(html ? html : "");
  cmark_get_default_mem_allocator()->free(html);
  doc.reset();  // before the replaced headings, whose text it refers to
  LocalizeFootnotes(out);
  return out;
}

bool HasHighlightedCode(std::string_view html) {
  return html.find("<code class=\"language-") != std::string_view::npos;
}

}  // namespace quillmere::editor
