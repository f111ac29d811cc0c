#pragma once

// The image nodes of a parsed Markdown text, written by the site's own
// image writer instead of cmark's <img>.

#include <cmark-gfm.h>

#include "internal/services/editor/markdown.hpp"

namespace quillmere::editor {

// Replaces every image node of `doc` by raw HTML that `images` writes from
// the image's address and alt text (the plain text of its description).
// The first image is lazy only when `first_lazy`; the others always are.
void WriteImages(cmark_node* doc, const ImageWriter& images, bool first_lazy);

}  // namespace quillmere::editor
