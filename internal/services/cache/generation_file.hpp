#pragma once

// The page cache's generation, told to a cache in front of the blog (nginx,
// deploy/nginx/quillmere-cache.conf) so that it may keep the public pages
// and never answer one a change has replaced.
//
// With NGINX_CACHE_GENERATION_FILE set, the blog keeps a token in that file
// that changes whenever what its public pages show may have changed: its
// cache's generation (every flush: a change through the administration area,
// a scheduled publication, a change another instance made with
// CACHE_SYNC=db), the year the footers show, and a name of this process
// (so a restart, perhaps with other templates, never meets pages kept under
// an earlier token). The file is written when the cache is flushed, after
// the flush and before the change's answer goes out, so a reader who asks
// after that answer looks the pages up under the new token. The public
// answers a shared cache may keep carry the token the blog held before it
// read anything for them (kGenerationHeader): nginx keeps an answer only
// under a token equal to it, so a page read before a flush is never kept
// under the token written after it.

#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/cache.hpp"
#include "platform/core/result.hpp"
#include "platform/http/server.hpp"

namespace quillmere::cache {

// The response header that carries the token.
inline constexpr std::string_view kGenerationHeader = "X-Quillmere-Generation";

class GenerationFile;

// The cache `inner`, which also keeps its token in the file at `path`: at
// once (a failure to write it fails here), after each flush, and when the
// year turns (a thread of its own waits for New Year's midnight, local
// time). The file is replaced whole (a temporary file beside it, renamed),
// so a reader sees the old token or the new one. A later write that fails is
// logged and the file removed, so that nginx stops keeping pages rather than
// keep them under a token that no longer changes.
struct WithGeneration {
  std::unique_ptr<interfaces::ICache> cache;
  std::shared_ptr<GenerationFile> file;
};
platform::Result<WithGeneration> WithGenerationFile(std::unique_ptr<interfaces::ICache> inner,
                                                    std::string path);

// The token the file holds now (what nginx compares with), for tests.
std::string TokenOf(const GenerationFile& file);

// A step before the public routes: notes the token before the request is
// answered and, on an answer a shared cache may keep (a GET or HEAD without
// Authorization answered 200 with Cache-Control: no-cache, as the pages,
// the feed, the sitemap and robots.txt are, or a 301 without
// Cache-Control) whose Last-Modified is a second already over (nginx
// answers If-Modified-Since by the date alone, where the blog does not while
// the second of a date is still open), sends it in kGenerationHeader.
// Nothing else is marked: the
// administration area (no-store), the search page (no-store), static files
// (their own Cache-Control), errors.
platform::http::Handler MarkGeneration(std::shared_ptr<const GenerationFile> file);

}  // namespace quillmere::cache
