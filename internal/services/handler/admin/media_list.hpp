#pragma once

// The editor's media list: every upload with the articles that name it,
// and the removal of one that none names.

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::handler::admin {

struct MediaListRoutes {
  // GET /admin/media: the uploads, newest first, each with its size and the
  // articles (drafts too) whose text, Markdown source, preview text or
  // cover names it or a copy of it; one that none names is marked
  // "Не используется" and has a delete button. "?deleted=1" adds the
  // notice of a removal.
  platform::http::Handler list;
  // POST /admin/media/delete/:name: removes an upload no article names
  // (its copies too) and sends the browser back to the list with the
  // notice; one that an article names stays, and the list says so. A name
  // that is no upload of the folder is the not-found error.
  platform::http::Handler remove;
};

// Made once, when the route table is built, over MEDIA_DIR.
MediaListRoutes MediaListHandlers(const interfaces::IApp& app);

}  // namespace quillmere::handler::admin
