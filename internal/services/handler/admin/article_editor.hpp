#pragma once

// The article pages of the administration with the editor on.

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::handler::admin {

// The article pages with the editor on (ARTICLE_EDITOR=on), in place of the
// read-only ones. Every write goes through one transaction of the article
// writer and is followed by the page cache flush of a tag change.
struct ArticleEditorRoutes {
  // GET /admin: every article, drafts marked, newest first.
  platform::http::Handler list;
  // Any method on /admin/article/add: the blank form; a POST saves (302 to
  // the new article's form with its notice), previews or uploads.
  platform::http::Handler add;
  // Any method on /admin/article/edit/:id: the stored article in its form
  // (its Markdown source when it has one); a POST saves, previews or
  // uploads as on the add page.
  platform::http::Handler edit;
  // Any method on /admin/article/delete/:id: the confirmation naming the
  // article; a POST deletes it with its tag links and redirects to /admin.
  platform::http::Handler remove;
  // GET /admin/article/preview/:id: the stored article, draft or not, in the
  // public layout with the preview banner and noindex.
  platform::http::Handler preview;
  // GET /admin/article/revisions/:id: the texts earlier saves replaced,
  // newest first (the last 50).
  platform::http::Handler revisions;
  // Any method on /admin/article/revisions/:id/:rev: one of them as its
  // difference against the current text; a POST ("Восстановить") makes it
  // the current text by a new save.
  platform::http::Handler revision;
  // POST /admin/media/upload: one image ("upload") into the media folder,
  // answered as JSON for the form's script.
  platform::http::Handler upload;
  // Any method on /admin/media: the uploaded files and the articles using
  // each; a POST deletes one that none uses.
  platform::http::Handler media;
};

// Made once, when the route table is built; the handlers share one writer
// over the app's database and one media store over MEDIA_DIR.
ArticleEditorRoutes ArticleEditorHandlers(const interfaces::IApp& app);

}  // namespace quillmere::handler::admin
