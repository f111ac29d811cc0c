#pragma once

// The articles that name the editor's uploads ("/media/..."), for the media
// list.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/interfaces/repositories.hpp"

namespace platform::sql {
class DB;
}

namespace quillmere::repositories {

// What of an article may name a stored image: its text, the Markdown
// source, the preview text and the cover.
struct ArticleMedia {
  std::int64_t ID = 0;
  std::string Title;
  std::string Texts;  // the four, one after another, a line feed between
};

// Calls `each` for every article, drafts included, one of whose four texts
// holds "/media/", in the order of their ids. Errors come back unchanged.
// Safe from every thread.
boost::asio::awaitable<platform::Error> ForEachArticleMedia(
    platform::sql::DB& db, platform::Context ctx,
    const std::function<void(const ArticleMedia&)>& each);

}  // namespace quillmere::repositories
