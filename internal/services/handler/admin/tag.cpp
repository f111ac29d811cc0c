#include "internal/services/handler/admin/tag.hpp"

namespace quillmere::handler::admin {
namespace {

using platform::Error;
using platform::http::Ctx;

// Placeholder until the administration pages are built.
boost::asio::awaitable<Error> Nothing(Ctx&) { co_return Error(); }

}  // namespace

platform::http::Handler TagHandler(const interfaces::IApp&) { return Nothing; }
platform::http::Handler AddTagHandler(const interfaces::IApp&) { return Nothing; }
platform::http::Handler EditTagHandler(const interfaces::IApp&) { return Nothing; }
platform::http::Handler DeleteTagHandler(const interfaces::IApp&) { return Nothing; }

}  // namespace quillmere::handler::admin
