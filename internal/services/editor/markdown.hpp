#pragma once

// The editor's Markdown: converted to the HTML an article stores.

#include <cstddef>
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
std::string MarkdownToHTML(std::string_view markdown);

// True when `html` holds a code block with a language, the only thing the
// public page loads its highlighter for.
bool HasHighlightedCode(std::string_view html);

}  // namespace quillmere::editor
