#pragma once

// The read-only article pages of the administration, with the editor off.

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::handler::admin {

// GET /admin — the previews of the active articles.
platform::http::Handler ArticleHandler(const interfaces::IApp& app);

// Any method on /admin/article/edit/:id — the stored article in its form; a
// POST is checked against the form's rules but never stored.
platform::http::Handler EditArticleHandler(const interfaces::IApp& app);

// Any method on /admin/article/add and /admin/article/delete/:id: reads
// nothing, writes nothing, answers 200 with an empty body.
platform::http::Handler EmptyHandler(const interfaces::IApp& app);

}  // namespace quillmere::handler::admin
