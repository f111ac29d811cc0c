// The editor's media list: the folder's uploads read, the articles that
// name them found, and an unused one removed.

#include "internal/services/handler/admin/media_list.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/repositories/article_media.hpp"
#include "internal/services/editor/editor.hpp"
#include "internal/services/media/media.hpp"
#include "internal/services/media/uploads.hpp"
#include "platform/sql/db.hpp"
#include "platform/view/value.hpp"

namespace quillmere::handler::admin {
namespace {

using platform::Error;
using platform::http::Ctx;
using platform::view::List;
using platform::view::Map;
using platform::view::Value;

// Shows the uploads with the articles that name them and removes one that no article names. Both
// paths join two sources read anew for each request: the folder through ListUploads, and the
// article texts through ReadUsers, which makes a map from image name to articles. UsersOf matches
// the two, and an upload is unused when it returns nothing. Remove has to make that check before
// RemoveUpload; when an article is found, it answers with the page ListPage gives, plus an alert.
constexpr std::string_view kLayout = "admin/_layout";

// What the page shows of an article. UsersOf tells articles apart by id, not by title.
struct Article {
  std::int64_t id;
  std::string title;
};
// Stored image name to the articles that name it.
using Users = std::map<std::string, std::vector<Article>, std::less<>>;

// Inverts the articles' texts into a map by image name. An error on the way drops what was
// gathered so far: with a partial map, an image in use would look unused and could be removed.
boost::asio::awaitable<platform::Result<Users>> ReadUsers(const interfaces::IApp& app,
                                                          platform::Context context) {
  Users users;
  std::vector<std::string> names;
  Error err = co_await repositories::ForEachArticleMedia(app.GetDBService(), context,
                                                         [&](const repositories::ArticleMedia& a) {
                                                           // One buffer serves all the articles, so it is
                                                           // emptied first; names left in it would be credited
                                                           // to the next article.
                                                           names.clear();
                                                           media::AddMediaNames(a.Texts, names);
                                                           for (const std::string& n : names)
                                                             users[n].push_back({a.ID, a.Title});
                                                         });
  if (err) co_return platform::Fail(err);
  co_return users;
}

// The articles that name the upload or one of its copies, each once.
std::vector<Article> UsersOf(const media::Upload& u, const Users& users) {
  std::vector<Article> out;
  auto add = [&](std::string_view name) {
    // The transparent comparison of Users allows the lookup by string_view without making a
    // string.
    auto found = users.find(name);
    if (found == users.end()) return;
    for (const Article& a : found->second) {
      // An article that names both the upload and a copy is met under two names; the id keeps it
      // to one entry.
      if (std::none_of(out.begin(), out.end(), [&](const Article& b) { return b.id == a.id; })) {
        out.push_back(a);
      }
    }
  };
  add(u.name);
  for (const std::string& c : u.copies) add(c);
  return out;
}

// "880 Б", "12 КиБ", "1,5 МиБ".
std::string SizeText(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " Б";
  // Half a unit added before the division rounds to the nearest: 1535 bytes give 1, 1536 give 2.
  if (bytes < 1024 * 1024) return std::to_string((bytes + 512) / 1024) + " КиБ";
  // Counted in tenths to stay with integers: 1572864 bytes give 15, written as "1,5".
  const std::uintmax_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " МиБ";
}

// True when one part of the query equals `pair` exactly, undecoded: "deleted=1" is found in
// "?a=b&deleted=1" but not in "?deleted=10".
bool HasQuery(const Ctx& ctx, std::string_view pair) {
  std::string_view target = ctx.OriginalUrl();
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    if (query.substr(0, amp) == pair) return true;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return false;
}

// Builds the page for the plain list, with an empty `alert`, and for a refused removal. If the
// folder or the articles can't be read, the error is returned instead of a page that would show
// images as unused.
boost::asio::awaitable<Error> Render(const interfaces::IApp& app, Ctx& ctx, std::string alert) {
  const std::filesystem::path dir = editor::MediaDir(app.GetEnvService());
  auto uploads = media::ListUploads(dir);
  if (!uploads) co_return uploads.error();
  auto users = co_await ReadUsers(app, ctx.Context());
  if (!users) co_return users.error();

  List rows;
  std::int64_t unused = 0;
  for (const media::Upload& u : *uploads) {
    List articles;
    for (const Article& a : UsersOf(u, *users)) {
      articles.emplace_back(Map{{"ID", static_cast<long long>(a.id)}, {"Title", a.title}});
    }
    if (articles.empty()) ++unused;
    Map row;
    row["Name"] = u.name;
    row["Address"] = "/media/" + u.name;
    // The hash shortened for the eye; the link has it whole.
    row["Short"] = u.name.substr(0, 12) + "…" + u.name.substr(u.name.find('.') - 4);
    row["Size"] = SizeText(u.bytes);
    // Asked before the next line moves the list away.
    row["Unused"] = articles.empty();
    row["Articles"] = Value(std::move(articles));
    rows.emplace_back(std::move(row));
  }
  Map map;
  map["uploads"] = Value(std::move(rows));
  map["unused"] = static_cast<long long>(unused);
  // Remove puts this pair in its redirect, so the page can tell of the removal.
  map["deleted"] = HasQuery(ctx, "deleted=1");
  map["alert"] = std::move(alert);
  map["section"] = "article";
  map["title"] = "Файлы";
  co_return ctx.Render("admin/media", Value(std::move(map)), kLayout);
}

boost::asio::awaitable<Error> ListPage(const interfaces::IApp& app, Ctx& ctx) {
  co_return co_await Render(app, ctx, "");
}

boost::asio::awaitable<Error> Remove(const interfaces::IApp& app, Ctx& ctx) {
  const std::string name(ctx.Param("name"));
  const std::filesystem::path dir = editor::MediaDir(app.GetEnvService());
  // The upload is looked up first: a name that is none is not found.
  auto uploads = media::ListUploads(dir);
  if (!uploads) co_return uploads.error();
  // Only the upload's own name is compared, not its copies, and RemoveUpload below gets a name
  // that the folder listing gave.
  auto upload = std::find_if(uploads->begin(), uploads->end(),
                             [&](const media::Upload& u) { return u.name == name; });
  if (upload == uploads->end()) co_return platform::http::NotFound();
  // Read again at the removal: an article saved since the list was shown
  // keeps its image.
  auto users = co_await ReadUsers(app, ctx.Context());
  if (!users) co_return users.error();
  // An article that names just a copy holds the upload back too. The answer is then built from a
  // fresh read of folder and articles.
  if (!UsersOf(*upload, *users).empty()) {
    co_return co_await Render(app, ctx, "Файл нужен статье и не удалён.");
  }
  if (Error err = media::RemoveUpload(dir, name)) co_return err;
  // After the redirect, reloading the page repeats the list request and not the removal.
  ctx.Redirect("/admin/media?deleted=1");
  co_return Error();
}

}  // namespace

MediaListRoutes MediaListHandlers(const interfaces::IApp& app) {
  // The handlers keep this pointer, so the app must outlive them. Each coroutine gets the app by
  // reference and does not depend on the lambda that started it.
  const interfaces::IApp* a = &app;
  return MediaListRoutes{
      .list = [a](Ctx& ctx) { return ListPage(*a, ctx); },
      .remove = [a](Ctx& ctx) { return Remove(*a, ctx); },
  };
}

}  // namespace quillmere::handler::admin
