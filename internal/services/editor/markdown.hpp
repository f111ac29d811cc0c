#pragma once

// The editor's Markdown: converted to the HTML an article stores.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere::editor {

// The HTML of a Markdown text, GitHub's dialect (cmark-gfm): tables, fenced
// code (a block with a language gets class="language-..." on its code
// element), strikethrough and autolinks. Raw HTML in the text is kept as it
// stands: the author is trusted, and the article text is trusted markup on
// the page. Invalid UTF-8 is replaced by U+FFFD. Footnotes ([^1] and
// [^1]: ...) get one numbering for the article and links back. Every
// heading gets an id from its text (spelt as addresses are, unique within
// the article), and an article of kContentsFrom headings or more opens with
// a table of contents linking to them. Safe from every thread.
inline constexpr std::size_t kContentsFrom = 3;
// With `images`, every image of the text is written by it (see WriteImages:
// the first one eager unless `first_lazy`, the others lazy); without, as
// cmark writes it.
using ImageWriter =
    std::function<std::string(std::string_view src, std::string_view alt, bool lazy)>;
std::string MarkdownToHTML(std::string_view markdown, const ImageWriter* images = nullptr,
                           bool first_lazy = false);

// The writer of the images of the articles the editor stores (the media
// library's pictures), set once at start before the first request; null
// until then, and cmark writes them.
void SetArticleImageWriter(ImageWriter writer);
const ImageWriter* ArticleImageWriter();

// True when `html` holds a code block with a language, the only thing the
// public page loads its highlighter for.
bool HasHighlightedCode(std::string_view html);

}  // namespace quillmere::editor
