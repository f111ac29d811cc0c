// The public answers made from the page cache: pages and documents, with
// the validators clients revalidate with.

#include "internal/services/cache/answers.hpp"

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/core/text.hpp"

namespace quillmere::cache {

using PageData = std::shared_ptr<const platform::view::Map>;

namespace {

using Gen = interfaces::ICache::Gen;

// Looks keys up by their text, without a copy.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The second the process began. A process before it may have dated other
// bytes of any key in that very second and no later.
const std::time_t kStarted = std::time(nullptr);

// The dates the kept answers of each key were given, with their bytes'
// tags. Every key an earlier process dated is forgotten: as if last dated
// in the second this one began.
class Dates {
 public:
  static constexpr std::size_t kMaxKeys = 1 << 17;
  explicit Dates(std::time_t started) : forgotten_(started) {}

  platform::http::KeptAnswer::Dating Of(std::string_view key, std::string_view tag,
                                        std::time_t now) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    // The latest date a client may hold for the key's earlier bytes: their
    // date, or the second after it once a weak date moved on.
    std::time_t held = forgotten_;
    if (it != by_key_.end()) {
      if (it->second.tag == tag) return it->second.dating;
      held = Latest(it->second.dating);
    }
    const platform::http::KeptAnswer::Dating dating{now, now <= held};
    if (it != by_key_.end()) {
      it->second = {std::string(tag), dating};
      return dating;
    }
    if (by_key_.size() >= kMaxKeys) {
      for (const auto& [k, d] : by_key_) forgotten_ = std::max(forgotten_, Latest(d.dating));
      by_key_.clear();
    }
    by_key_.emplace(std::string(key), Dated{std::string(tag), dating});
    return dating;
  }

 private:
  struct Dated {
    std::string tag;
    platform::http::KeptAnswer::Dating dating;
  };
  static std::time_t Latest(const platform::http::KeptAnswer::Dating& d) {
    return d.modified + (d.weak_date ? 1 : 0);
  }

  std::mutex mu_;
  std::unordered_map<std::string, Dated, KeyHash, std::equal_to<>> by_key_;
  std::time_t forgotten_ = 0;
};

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

platform::http::KeptAnswer::Dating DateOf(std::string_view key, std::string_view tag) {
  static Dates dates(kStarted);
  return dates.Of(key, tag, std::time(nullptr));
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
  // Kept only beside data of the generation read before the lookups, and
  // only while it is still the cache's; a page not kept goes out as it is,
  // with no date (its bytes may be older than the cache's).
  std::shared_ptr<const KeptPage> page;
  if (validated) {
    page =
        std::make_shared<const KeptPage>(year, std::string(ctx.ResponseBody()),
                                         [&key](std::string_view tag) { return DateOf(key, tag); });
    cache.SetIfGeneration(std::string(kKeptKeyPrefix) + key, page, gen);
  } else {
    page = std::make_shared<const KeptPage>(
        year, std::string(ctx.ResponseBody()),
        [](std::string_view) { return platform::http::KeptAnswer::Dating{}; });
  }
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
  if (!kept) return std::make_shared<const platform::http::KeptAnswer>(doc, std::string(type));
  auto answer = std::make_shared<const platform::http::KeptAnswer>(
      doc, std::string(type), [key](std::string_view tag) { return DateOf(key, tag); });
  cache.SetIfGeneration(std::string(kKeptKeyPrefix).append(key), answer, gen);
  return answer;
}

std::optional<std::string> DecodedSlug(std::string_view slug) {
  if (slug.find('%') == std::string_view::npos) return std::nullopt;
  return platform::text::PercentDecode(slug);
}

}  // namespace quillmere::cache
