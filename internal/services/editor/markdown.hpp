#pragma once

// The editor's Markdown: converted to the HTML an article stores.

#include <string>
#include <string_view>

namespace quillmere::editor {

// The HTML of a Markdown text, GitHub's dialect (cmark-gfm): tables, fenced
// code (a block with a language gets class="language-..." on its code
// element), strikethrough, autolinks and footnotes (numbered in the order
// of their first reference, each with links back to its references).
// Every heading has an id from its text, and a text with three or more
// headings opens with a table of contents (see markdown_headings.hpp). Raw HTML in the text is kept
// as it stands: the author is trusted, and the article text is trusted markup on the page. Invalid
// UTF-8 is replaced by U+FFFD. Safe from every thread.
std::string MarkdownToHTML(std::string_view markdown);

// True when `html` holds a code block with a language, the only thing the
// public page loads its highlighter for.
bool HasHighlightedCode(std::string_view html);

}  // namespace quillmere::editor
