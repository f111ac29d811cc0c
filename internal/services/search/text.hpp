#pragma once

// The words of an article as the index and the snippets see them: its HTML
// without markup.

#include <string>
#include <string_view>

namespace quillmere::search {

// The text of `html` without its markup: tags dropped (a tag that breaks a
// line, a paragraph or a cell becomes a space, so words on either side stay
// apart), comments and the contents of script and style elements dropped,
// character references decoded (the named ones a Russian technical text
// uses, and every numeric one; an unknown one stays as written). Runs of
// white space become one space. Bytes that are not well-formed UTF-8 are
// dropped.
std::string PlainText(std::string_view html);

}  // namespace quillmere::search
