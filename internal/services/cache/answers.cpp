// The public answers made from the page cache: pages and documents, with
// the validators clients revalidate with.

#include "internal/services/cache/answers.hpp"

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "platform/core/text.hpp"

namespace quillmere::cache {

using PageData = std::shared_ptr<const platform::view::Map>;

namespace {

using Gen = interfaces::ICache::Gen;
constexpr Gen kNoGen = ~Gen{0};

// Eight hex digits that name this process in its validators.
const std::string& ProcessName() {
  static const std::string name = [] {
    std::random_device random;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
    return std::string(text);
  }();
  return name;
}

// When this process first answered from the newest generation it has seen;
// 0 for an older generation (a request that read the generation just before
// a flush), whose moment is no longer known.
std::time_t FirstAnswered(Gen gen, std::time_t now) {
  static std::mutex mu;
  static Gen newest = kNoGen;
  static std::time_t at = 0;
  std::lock_guard lock(mu);
  if (newest == kNoGen || gen > newest) {
    newest = gen;
    at = now;
  }
  return gen == newest ? at : 0;
}

// The local year of `now`, and the moment it began.
struct Year {
  int number = 0;
  std::time_t start = 0;
};
Year YearOf(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  Year year{tm.tm_year + 1900, 0};
  std::tm first{};
  first.tm_year = tm.tm_year;
  first.tm_mday = 1;
  first.tm_isdst = -1;
  year.start = std::mktime(&first);
  return year;
}

struct Memo {
  Gen gen = kNoGen;
  int year = 0;
  std::string etag;
  std::string last_modified;
  std::time_t modified = 0;
};

}  // namespace

platform::http::Validators CacheValidators(Gen gen, bool with_year) {
  thread_local std::time_t second = -1;
  thread_local Year year;
  thread_local Memo memos[2];
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    year = YearOf(now);
  }
  Memo& m = memos[with_year ? 1 : 0];
  const int shown_year = with_year ? year.number : 0;
  if (m.gen != gen || m.year != shown_year || m.modified == 0) {
    m.gen = gen;
    m.year = shown_year;
    char tag[64];
    int n = with_year ? std::snprintf(tag, sizeof tag, "\"%s.%llu.%d\"", ProcessName().c_str(),
                                      static_cast<unsigned long long>(gen), shown_year)
                      : std::snprintf(tag, sizeof tag, "\"%s.%llu\"", ProcessName().c_str(),
                                      static_cast<unsigned long long>(gen));
    m.etag.assign(tag, n > 0 ? static_cast<std::size_t>(n) : 0);
    m.modified = FirstAnswered(gen, now);
    if (m.modified != 0 && with_year && year.start > m.modified) m.modified = year.start;
    m.last_modified = m.modified ? platform::http::HttpDate(m.modified) : "";
  }
  return {m.etag, m.last_modified, m.modified};
}

std::string BodyTag(std::string_view body) {
  char tag[32];
  int n = std::snprintf(tag, sizeof tag, "\"b%016zx\"", std::hash<std::string_view>{}(body));
  return std::string(tag, n > 0 ? static_cast<std::size_t>(n) : 0);
}

boost::asio::awaitable<platform::Error> CachedPage(interfaces::ICache& cache,
                                                   platform::http::Ctx& ctx,
                                                   std::string_view prefix, std::string_view slug,
                                                   std::string_view name, PageBuild build) {
  // The key of a lookup is put together in the thread's own buffer, which
  // keeps its storage from one request to the next; a miss takes its own
  // copy before anything here waits.
  thread_local std::string lookup;
  lookup.assign(prefix).append(slug);
  // Read before the lookup and checked after it: a hit between two equal
  // readings was stored at that generation; a miss builds at it.
  const interfaces::ICache::Gen gen = cache.Generation();
  PageData data = CachedAs<platform::view::Map>(cache, lookup);
  bool validated = data && cache.Generation() == gen;
  if (!data) {
    // BuildAndKeepAt takes its own copy of the key before it waits.
    auto built = co_await BuildAndKeepAt<platform::view::Map>(
        cache, lookup, gen, [&] { return build(slug); }, validated);
    std::optional<std::string> decoded;
    if (!built && built.error() == platform::http::NotFound() && (decoded = DecodedSlug(slug))) {
      std::string key = std::string(prefix) + *decoded;
      data = CachedAs<platform::view::Map>(cache, key);
      validated = data && cache.Generation() == gen;
      if (!data) {
        built = co_await BuildAndKeepAt<platform::view::Map>(
            cache, std::move(key), gen, [&] { return build(*decoded); }, validated);
      }
    }
    if (!data) {
      if (!built) co_return built.error();
      data = std::move(*built);
    }
  }
  ctx.SetHeader("Cache-Control", kRevalidate);
  if (validated && platform::http::AnswerIfNotModified(ctx, CacheValidators(gen, true))) {
    co_return platform::Error();
  }
  platform::Error err = ctx.Render(name, platform::view::Value(std::move(data)), "_layout");
  if (err) {
    // The error page that follows is not this page.
    ctx.SetHeader("Cache-Control", "");
    ctx.SetHeader("ETag", "");
    ctx.SetHeader("Last-Modified", "");
    co_return err;
  }
  // A page that was not kept: its own bytes are its validator.
  if (!validated) platform::http::AnswerIfNotModified(ctx, {BodyTag(ctx.ResponseBody()), {}, 0});
  co_return platform::Error();
}

void SendDocument(platform::http::Ctx& ctx, std::string_view type,
                  std::shared_ptr<const std::string> doc, const platform::http::Validators& v) {
  ctx.SetHeader("Cache-Control", kRevalidate);
  if (platform::http::AnswerIfNotModified(ctx, v)) return;
  ctx.SetHeader("Content-Type", type);
  ctx.SetSharedBody(std::move(doc));
}

std::optional<std::string> DecodedSlug(std::string_view slug) {
  if (slug.find('%') == std::string_view::npos) return std::nullopt;
  return platform::text::PercentDecode(slug);
}

}  // namespace quillmere::cache
