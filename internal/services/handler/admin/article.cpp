#include "internal/services/handler/admin/article.hpp"

namespace quillmere::handler::admin {
namespace {

using platform::Error;
using platform::http::Ctx;

// Placeholder until the administration pages are built.
boost::asio::awaitable<Error> Nothing(Ctx&) { co_return Error(); }

}  // namespace

platform::http::Handler ArticleHandler(const interfaces::IApp&) { return Nothing; }
platform::http::Handler EditArticleHandler(const interfaces::IApp&) { return Nothing; }
platform::http::Handler EmptyHandler(const interfaces::IApp&) { return Nothing; }

}  // namespace quillmere::handler::admin
