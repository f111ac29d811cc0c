/*
 * Swaps the image nodes of a parsed text for inline HTML made by a callback, and holds the one
 * callback shared by the whole process. WriteImages first gathers the outermost images, then takes
 * each one's address and alt text, calls the writer and puts the result in the node's place. The
 * shared writer has no lock, so it has to be set before other threads read it.
 */
#include "internal/services/editor/markdown_images.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quillmere::editor {
namespace {

// The plain text under `node`: its texts and code spans, breaks as spaces.
void AppendText(cmark_node* node, std::string& out) {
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
      default:
        AppendText(c, out);
    }
  }
}

// An image in another's description is skipped: its text goes into the outer alt, and freeing the
// outer node would leave a collected pointer to it dangling.
bool InsideImage(cmark_node* node) {
  for (cmark_node* p = cmark_node_parent(node); p; p = cmark_node_parent(p)) {
    if (cmark_node_get_type(p) == CMARK_NODE_IMAGE) return true;
  }
  return false;
}

ImageWriter& ArticleImages() {
  static ImageWriter writer;
  return writer;
}

}  // namespace

void SetArticleImageWriter(ImageWriter writer) { ArticleImages() = std::move(writer); }

const ImageWriter* ArticleImageWriter() {
  const ImageWriter& writer = ArticleImages();
  // An empty std::function counts as no writer. The pointer refers to the static itself, so
  // setting a new writer changes what earlier callers see through it.
  return writer ? &writer : nullptr;
}

void WriteImages(cmark_node* doc, const ImageWriter& images, bool first_lazy) {
  // Collected first: the tree is changed only after the walk.
  std::vector<cmark_node*> found;
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_IMAGE &&
        !InsideImage(node)) {
      found.push_back(node);
    }
  }
  cmark_iter_free(iter);
  for (std::size_t i = 0; i < found.size(); ++i) {
    cmark_node* image = found[i];
    const char* url = cmark_node_get_url(image);
    std::string alt;
    AppendText(image, alt);
    // `i` counts outermost images in document order, so with `first_lazy` false just index 0 is
    // eager.
    std::string html = images(url ? url : "", alt, i > 0 || first_lazy);
    cmark_node* raw = cmark_node_new(CMARK_NODE_HTML_INLINE);
    cmark_node_set_literal(raw, html.c_str());
    cmark_node_replace(image, raw);
    // Replacing only unlinks the image; its description goes with it here, after the alt text was
    // copied.
    cmark_node_free(image);
  }
}

}  // namespace quillmere::editor
