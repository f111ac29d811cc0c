// The builders of the public pages: the store read and the data each
// template renders made from it.

#include "internal/services/handler/pages.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/helpers/datetime.hpp"
#include "internal/helpers/reading.hpp"
#include "internal/mapper/mapper.hpp"
#include "internal/repositories/article_writer.hpp"
#include "internal/services/cache/shared_build.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/editor/markdown.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/media/picture.hpp"
#include "internal/site/site.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler {
namespace {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::view::Map;
using platform::view::Value;

// The site's own link preview picture, among the static files.
constexpr std::string_view kSitePreviewImage = "/img/preview.jpg";
constexpr int kSitePreviewWidth = 1200;
constexpr int kSitePreviewHeight = 630;

// The site's public address for the absolute links of a page (canonical
// link, link previews), checked once at start.
const std::string& Site(const interfaces::IApp& app) { return app.GetSiteURL(); }

// An image address as link previews need it: absolute. A path on the site
// gets the site's address in front; an http(s) address stays; anything else
// gives no image.
std::string AbsoluteImage(std::string_view site, std::string_view image) {
  if (image.starts_with("/") && !image.starts_with("//")) {
    return std::string(site) + std::string(image);
  }
  if (image.starts_with("https://") || image.starts_with("http://")) return std::string(image);
  return {};
}

// The site's own link preview picture (a 1200 x 630 JPEG among the static
// files), absolute.
std::string SitePreviewImage(const interfaces::IApp& app) {
  return Site(app) + std::string(kSitePreviewImage) +
         "?v=" + app.GetEnvService().GetStaticVersion();
}

// What link previews (Open Graph, Twitter cards) show of an article. With
// the editor on, the picture is always a raster of 1200 x 630: the link
// preview made from an uploaded cover, else the site's own.
Map ArticlePreviewCard(const interfaces::IApp& app, const models::Article& a) {
  const std::string& site = Site(app);
  Map og;
  og["title"] = a.Title;
  const models::NullableString& description =
      a.MetaDescription.Valid && !a.MetaDescription.String.empty() ? a.MetaDescription
                                                                   : a.PreviewText;
  og["description"] = description.Valid ? description.String : std::string();
  og["image"] = a.Image.Valid ? AbsoluteImage(site, a.Image.String) : std::string();
  if (editor::IsOn(app.GetEnvService())) {
    auto sizes =
        a.Image.Valid
            ? media::SharedPictures(editor::MediaDir(app.GetEnvService())).Find(a.Image.String)
            : nullptr;
    og["image"] = sizes ? AbsoluteImage(site, sizes->preview.address) : SitePreviewImage(app);
    og["imageWidth"] = static_cast<long long>(sizes ? sizes->preview.width : kSitePreviewWidth);
    og["imageHeight"] = static_cast<long long>(sizes ? sizes->preview.height : kSitePreviewHeight);
  }
  auto published = site::Rfc3339(a.PublishTime);
  og["publishedTime"] = published ? *published : std::string();
  return og;
}

// The address of page `number` of the list at `path` ("/" or "/tag/go"):
// the list's own address for the first.
std::string PageAddress(std::string_view path, std::size_t number) {
  if (number == 1) return std::string(path);
  std::string out(path == "/" ? "" : path);
  return out + "/page/" + std::to_string(number);
}

// A page of previews (the main page, a tag page): the site's title and the
// previews as the template lists them; the page's own texts go in after.
// With PAGE_SIZE, only page `number` of the previews, and the links between
// pages ("pagination": the previous and next addresses on the site and
// absolute, the page's number and the count of pages); a page past the last
// (the first always exists) is the not-found error. `path` is the list's
// address on the site, `site` the site's own.
Result<BuiltPage> PreviewsPage(const interfaces::IApp& app,
                               std::vector<models::ArticlePreview> previews, std::size_t number,
                               std::string_view path) {
  const std::size_t size = PageSizeOf(app.GetEnvService()).value_or(0);
  const std::size_t total = previews.size();
  Map pagination;
  if (size > 0) {
    const std::size_t pages = total == 0 ? 1 : (total + size - 1) / size;
    if (number < 1 || number > pages) return platform::Fail(platform::http::NotFound());
    const std::size_t first = (number - 1) * size;
    const std::size_t end = std::min(total, first + size);
    previews.erase(previews.begin() + static_cast<std::ptrdiff_t>(end), previews.end());
    previews.erase(previews.begin(), previews.begin() + static_cast<std::ptrdiff_t>(first));
    pagination["number"] = static_cast<std::int64_t>(number);
    pagination["pages"] = static_cast<std::int64_t>(pages);
    if (number > 1) {
      pagination["prev"] = PageAddress(path, number - 1);
      pagination["prevURL"] = Site(app) + PageAddress(path, number - 1);
    }
    if (number < pages) {
      pagination["next"] = PageAddress(path, number + 1);
      pagination["nextURL"] = Site(app) + PageAddress(path, number + 1);
    }
  } else if (number != 1) {
    return platform::Fail(platform::http::NotFound());
  }
  auto articles = mapper::ConvertArticlePreviewModelsToDTO(std::move(previews));
  if (!articles) return platform::Fail(articles.error());
  BuiltPage page;
  page.data["headTitle"] = std::string(site::kSiteTitle);
  page.data["articles"] = dto::ToValue(*articles);
  if (size > 0) {
    page.data["articleCount"] = static_cast<std::int64_t>(total);
    page.data["pagination"] = std::move(pagination);
  }
  return page;
}

}  // namespace

platform::Result<std::size_t> PageSizeOf(const interfaces::IEnv& env) {
  const std::string& text = env.GetPageSize();
  if (text.empty()) return 0;
  std::size_t n = 0;
  bool digits = text.size() <= 4 && text.front() != '0';
  for (char c : text) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!digits || n < 1 || n > kMaxPageSize) {
    return platform::Fail(
        Error("PAGE_SIZE \"" + text + "\": a whole number from 1 to 1000, or leave it empty"));
  }
  return n;
}

std::optional<std::size_t> PageNumber(std::string_view text) {
  if (text.empty() || text.size() > 6 || text.front() == '0') return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

PageBuilt BuildMainPage(const interfaces::IApp& app, Context context, std::size_t number) {
  auto previews = co_await app.GetArticleRepository().GetAllPreview(context);
  if (!previews) co_return platform::Fail(previews.error());
  auto page = PreviewsPage(app, std::move(*previews), number, "/");
  if (!page) co_return page;
  Map& map = page->data;
  map["headDescription"] = "список статей";
  map["headKeywords"] = "Морослав, программист, PHP, Go, Golang, программирование, статьи, блог";
  map["pageTitle"] = "Список статей";
  map["canonicalURL"] = Site(app) + PageAddress("/", number);
  if (editor::IsOn(app.GetEnvService())) map["siteImage"] = SitePreviewImage(app);
  co_return page;
}

PageBuilt BuildTagPage(const interfaces::IApp& app, Context context, std::string slug,
                       std::size_t number) {
  auto tag = co_await app.GetTagRepository().GetByURL(context, slug);
  if (!tag) co_return platform::Fail(NotFoundIfNoRows(tag.error()));
  auto previews = co_await app.GetArticleRepository().GetPreviewByTagID(context, tag->ID);
  if (!previews) co_return platform::Fail(previews.error());
  const std::string path = site::TagURL("", tag->URL);
  auto page = PreviewsPage(app, std::move(*previews), number, path);
  if (!page) co_return page;
  Map& map = page->data;
  map["headDescription"] = "статьи с тегом " + tag->Tag;
  map["headKeywords"] = "программирование, статьи, блог, " + tag->Tag;
  // The title is trusted markup for its line break; the tag's text inside it
  // comes from the administration forms and is escaped as text.
  map["pageTitle"] = "Тег<br>" + EscapeHtml(tag->Tag);
  map["canonicalURL"] = Site(app) + PageAddress(path, number);
  if (editor::IsOn(app.GetEnvService())) map["siteImage"] = SitePreviewImage(app);
  // The store finds a tag whatever the letter case of the address; only its
  // own spelling is kept, so other spellings cannot fill the cache.
  page->keep = tag->URL == slug;
  co_return page;
}

namespace {

// How many of the newest articles the article page's sidebar shows.
constexpr std::size_t kSidebarArticles = 3;

}  // namespace

boost::asio::awaitable<Result<Sidebars>> ReadSidebars(const interfaces::IApp& app,
                                                      Context context) {
  auto used = co_await app.GetTagRepository().GetAllUsed(context);
  if (!used) co_return platform::Fail(used.error());
  dto::TagList tags = mapper::ConvertTagModelsToDTO(std::move(*used));

  auto newest = co_await app.GetArticleRepository().GetAllPreview(context);
  if (!newest) co_return platform::Fail(newest.error());
  if (newest->size() > kSidebarArticles) newest->resize(kSidebarArticles);
  auto sidebar = mapper::ConvertArticlePreviewModelsToDTO(std::move(*newest));
  if (!sidebar) co_return platform::Fail(sidebar.error());
  co_return Sidebars{dto::ToValue(*sidebar), dto::ToValue(tags)};
}

namespace {

// The sidebars every article page kept in the cache shows. They are the
// same rows for every article, so they are read once after each flush and
// kept under kSidebarsKey (never a page's key); every article page built
// until the next flush shows them, and concurrent misses share one read.
// Whatever the cache holds there was read after the last flush, so a page
// never shows older sidebars than a build of its own would.
boost::asio::awaitable<Result<cache::Built<Sidebars>>> BuildSidebars(const interfaces::IApp& app,
                                                                     Context context) {
  auto read = co_await ReadSidebars(app, context);
  if (!read) co_return platform::Fail(read.error());
  co_return cache::Built<Sidebars>{std::move(*read)};
}

boost::asio::awaitable<Result<std::shared_ptr<const Sidebars>>> KeptSidebars(
    const interfaces::IApp& app, Context context) {
  interfaces::ICache& cache = app.GetCacheService();
  if (auto hit = cache::CachedAs<Sidebars>(cache, kSidebarsKey)) co_return hit;
  co_return co_await cache::BuildAndKeep<Sidebars>(
      cache, std::string(kSidebarsKey), [&app, context] { return BuildSidebars(app, context); });
}

}  // namespace

Result<models::Article> Shown(const interfaces::IApp& app, Result<models::Article> stored) {
  if (!stored) return platform::Fail(NotFoundIfNoRows(stored.error()));
  if (!stored->IsActive) return platform::Fail(platform::http::NotFound());
  if (editor::IsOn(app.GetEnvService()) && stored->PublishTime > helpers::LocalNow()) {
    return platform::Fail(platform::http::NotFound());
  }
  return stored;
}

namespace {

// The page data of an article page around `article` with `sidebars`.
Result<Map> ArticleMap(const interfaces::IApp& app, models::Article stored,
                       const Sidebars& sidebars) {
  const std::string& site = Site(app);
  Map card = ArticlePreviewCard(app, stored);
  std::string canonical = site::ArticleURL(site, stored.URL);
  // With the editor on, a page whose text holds a code block with a language
  // loads the highlighter (the layout's "code" key).
  const bool editing = editor::IsOn(app.GetEnvService());
  const bool code = editing && editor::HasHighlightedCode(stored.Text);
  // With the editor on, the page says how long the article is to read.
  const std::string reading =
      editing ? helpers::ReadingTime(helpers::ReadingMinutes(helpers::WordCount(stored.Text, true)))
              : std::string();
  auto article = mapper::ConvertArticleModelToDTO(std::move(stored));
  if (!article) return platform::Fail(article.error());

  Map map;
  map["headTitle"] = std::string(site::kSiteTitle);
  map["headDescription"] = (*article)->MetaDescription;
  map["headKeywords"] = (*article)->MetaKeywords;
  map["pageTitle"] = "Статья<br>" + EscapeHtml((*article)->Title);
  map["article"] = Value(*article);
  map["sidebarArticles"] = sidebars.articles;
  map["sidebarTags"] = sidebars.tags;
  map["canonicalURL"] = std::move(canonical);
  map["og"] = std::move(card);
  if (code) map["code"] = true;
  if (!reading.empty()) map["readingTime"] = reading;
  return map;
}

}  // namespace

Result<BuiltPage> ArticlePageOf(const interfaces::IApp& app, models::Article shown,
                                std::string_view slug, const Sidebars& sidebars) {
  const bool own_spelling = shown.URL == slug;
  auto data = ArticleMap(app, std::move(shown), sidebars);
  if (!data) return platform::Fail(data.error());
  BuiltPage page;
  page.data = std::move(*data);
  page.keep = own_spelling;
  return page;
}

boost::asio::awaitable<Result<Map>> ArticlePageData(const interfaces::IApp& app, Context context,
                                                    models::Article stored) {
  auto sidebars = co_await ReadSidebars(app, context);
  if (!sidebars) co_return platform::Fail(sidebars.error());
  co_return ArticleMap(app, std::move(stored), *sidebars);
}

boost::asio::awaitable<std::string> CoverAlt(const interfaces::IApp& app, Context context,
                                             const models::Article& article) {
  if (!article.Image.Valid || !editor::IsOn(app.GetEnvService())) co_return std::string();
  repositories::articleWriter writer(app.GetDBService());
  auto alt = co_await writer.GetImageAlt(context, article.ID);
  co_return alt && alt->Valid ? alt->String : std::string();
}

void SetCoverAlt(Result<BuiltPage>& page, std::string alt) {
  if (page && !alt.empty()) page->data["coverAlt"] = std::move(alt);
}

PageBuilt BuildArticlePage(const interfaces::IApp& app, Context context, std::string slug) {
  auto stored = co_await app.GetArticleRepository().GetByURL(context, slug);
  auto shown = Shown(app, std::move(stored));
  if (!shown) co_return platform::Fail(shown.error());
  auto sidebars = co_await KeptSidebars(app, context);
  if (!sidebars) co_return platform::Fail(sidebars.error());
  std::string alt = co_await CoverAlt(app, context, *shown);
  auto page = ArticlePageOf(app, std::move(*shown), slug, **sidebars);
  SetCoverAlt(page, std::move(alt));
  co_return page;
}

}  // namespace quillmere::handler
