#pragma once

// The editor's article list: a page of 50, found by words of the title and
// filtered by state, from the address's query.

#include <boost/asio/awaitable.hpp>

#include "internal/interfaces/app.hpp"
#include "platform/core/result.hpp"
#include "platform/http/ctx.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler::admin {

// The page data of GET /admin with the editor on, from its query:
//  - "q": words (split at blanks, '+' a blank, percent-escapes decoded; an
//    escape that decodes to no UTF-8 text is taken as it stands), each of
//    which the title must hold;
//  - "state": "draft" or "published" (absent or empty: every article);
//  - "page": 2 and on (absent: the first).
// Keys: "articles" (ID, URL, Title, PublishTime, IsActive, ReadingTime),
// "q", "state", "filters" (Label, Href, Current), "total", "page", "pages",
// "prevURL" and "nextURL" (empty at either end), "searched" (a word or a
// filter narrowed the list).
// Errors: an unknown state, a page that is not a number from 1 or beyond
// the last page: the not-found error. Store failures come back unchanged.
boost::asio::awaitable<platform::Result<platform::view::Map>> ArticleListData(
    const interfaces::IApp& app, const platform::http::Ctx& ctx);

}  // namespace quillmere::handler::admin
