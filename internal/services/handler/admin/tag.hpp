#pragma once

// The tag pages of the administration.

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::handler::admin {

// GET /admin/tag — every tag.
platform::http::Handler TagHandler(const interfaces::IApp& app);

// Any method on /admin/tag/add — the empty tag form; a valid POST adds the
// tag, empties the page cache and redirects to the list.
platform::http::Handler AddTagHandler(const interfaces::IApp& app);

// Any method on /admin/tag/edit/:id — the stored tag in its form; a valid
// POST stores it, empties the page cache and redirects to the list.
platform::http::Handler EditTagHandler(const interfaces::IApp& app);

// Any method on /admin/tag/delete/:id — the confirmation page; a POST deletes
// the tag, empties the page cache and redirects to the list.
platform::http::Handler DeleteTagHandler(const interfaces::IApp& app);

}  // namespace quillmere::handler::admin
