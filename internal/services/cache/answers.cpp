#include "internal/services/cache/answers.hpp"

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/text.hpp"

namespace quillmere::cache {

using PageData = std::shared_ptr<const platform::view::Map>;

namespace {

using Gen = interfaces::ICache::Gen;
constexpr Gen kNoGen = ~Gen{0};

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

}  // namespace

Moment MomentOf(Gen gen) {
  const std::time_t now = std::time(nullptr);
  const std::time_t first = FirstAnswered(gen, now);
  return {now, first == 0 || first == now};
}

int ShownYear() {
  thread_local std::time_t second = -1;
  thread_local int year = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    year = YearOf(now).number;
  }
  return year;
}

boost::asio::awaitable<platform::Error> CachedPage(interfaces::ICache& cache,
                                                   platform::http::Ctx& ctx,
                                                   std::string_view prefix, std::string_view slug,
                                                   std::string_view name, PageBuild build) {
  // The key of a lookup is put together in the thread's own buffer, which
  // keeps its storage from one request to the next; a miss takes its own
  // copy before anything here waits.
  thread_local std::string lookup;
  lookup.assign(kKeptKeyPrefix).append(prefix).append(slug);
  // Read before the lookups and checked after them: a hit between two equal
  // readings was stored at that generation; a miss builds at it. The year
  // is read before a render, so a page rendered across New Year's midnight
  // is kept with the older year and made again at the next request.
  const interfaces::ICache::Gen gen = cache.Generation();
  const int year = ShownYear();
  ctx.SetHeader("Cache-Control", kRevalidate);
  if (auto page = CachedAs<KeptPage>(cache, lookup);
      page && page->year == year && cache.Generation() == gen) {
    platform::http::SendKept(ctx, {page, &page->answer});
    co_return platform::Error();
  }
  // The page is rendered now; its data's key, without the prefix.
  std::string key = lookup.substr(kKeptKeyPrefix.size());
  PageData data = CachedAs<platform::view::Map>(cache, key);
  bool validated = data && cache.Generation() == gen;
  if (!data) {
    // BuildAndKeepAt takes its own copy of the key before it waits.
    auto built = co_await BuildAndKeepAt<platform::view::Map>(
        cache, key, gen, [&] { return build(slug); }, validated);
    std::optional<std::string> decoded;
    if (!built && built.error() == platform::http::NotFound() && (decoded = DecodedSlug(slug))) {
      key = std::string(prefix) + *decoded;
      data = CachedAs<platform::view::Map>(cache, key);
      validated = data && cache.Generation() == gen;
      if (!data) {
        built = co_await BuildAndKeepAt<platform::view::Map>(
            cache, key, gen, [&] { return build(*decoded); }, validated);
      }
    }
    if (!data) {
      if (!built) {
        ctx.SetHeader("Cache-Control", "");
        co_return built.error();
      }
      data = std::move(*built);
    }
  }
  platform::Error err = ctx.Render(name, platform::view::Value(std::move(data)), "_layout");
  if (err) {
    // The error page that follows is not this page.
    ctx.SetHeader("Cache-Control", "");
    co_return err;
  }
  const Moment moment = MomentOf(gen);
  auto page = std::make_shared<const KeptPage>(year, std::string(ctx.ResponseBody()), moment.now,
                                               moment.weak);
  // Kept only beside data of the generation read before the lookups, and
  // only while it is still the cache's; a page not kept goes out as it is.
  if (validated) cache.SetIfGeneration(std::string(kKeptKeyPrefix) + key, page, gen);
  platform::http::SendKept(ctx, {page, &page->answer}, validated);
  co_return platform::Error();
}

std::shared_ptr<const platform::http::KeptAnswer> KeptDocument(const interfaces::ICache& cache,
                                                               std::string_view key, Gen gen) {
  thread_local std::string lookup;
  lookup.assign(kKeptKeyPrefix).append(key);
  auto answer = CachedAs<platform::http::KeptAnswer>(cache, lookup);
  if (!answer || cache.Generation() != gen) return nullptr;
  return answer;
}

std::shared_ptr<const platform::http::KeptAnswer> KeepDocument(interfaces::ICache& cache,
                                                               std::string_view key, Gen gen,
                                                               const std::string& doc,
                                                               std::string_view type, bool kept) {
  const Moment moment = MomentOf(gen);
  auto answer = std::make_shared<const platform::http::KeptAnswer>(doc, std::string(type),
                                                                   moment.now, moment.weak);
  if (kept) cache.SetIfGeneration(std::string(kKeptKeyPrefix).append(key), answer, gen);
  return answer;
}

std::optional<std::string> DecodedSlug(std::string_view slug) {
  if (slug.find('%') == std::string_view::npos) return std::nullopt;
  return platform::text::PercentDecode(slug);
}

}  // namespace quillmere::cache
