// Costs of the data layer against a real MariaDB server, side by side in one
// run (the machines are shared and noisy, so only ratios mean much):
//
//  - one article by id through articleRepository::GetByID (pool, blocking
//    thread pool, coroutine hand-over, scan) against a bare Connector/C
//    prepared-statement round trip for the same statement on one open
//    connection (prepare, execute, store, fetch, close);
//  - the main page's previews (1,000 active articles) read through
//    GetAllPreview against a bare text query reading the same rows;
//  - a cold build of the main page's previews: GetAllPreview, then
//    ConvertArticlePreviewModelsToDTO, then the template list value.
//
// Needs the QM_TEST_DB_* variables (bench/sql_bench.sh starts a private
// server and sets them).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mysql.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <map>
#include <optional>

#include "internal/dto/dto.hpp"
#include "internal/mapper/mapper.hpp"
#include "internal/repositories/repositories.hpp"
#include "platform/sql/db.hpp"
#include "platform/sql/testing/scratch.hpp"

namespace {

namespace asio = boost::asio;
namespace sql = platform::sql;
using namespace quillmere;

constexpr int kArticles = 1000;
constexpr std::int64_t kProbeID = 500;

constexpr const char* kByID =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
    "is_active FROM article WHERE id = ? LIMIT 1";
constexpr const char* kAllPreview =
    "SELECT id, url, publish_time, title, preview_text, image FROM article WHERE is_active = 1 "
    "ORDER BY publish_time DESC";

struct World {
  sql::testing::Server server;
  std::unique_ptr<sql::testing::ScratchDB> scratch;
  std::shared_ptr<sql::DB> db;
  std::unique_ptr<repositories::articleRepository> articles;
  MYSQL* bare = nullptr;
};

World* world = nullptr;

[[noreturn]] void Die(const std::string& why) {
  fmt::print(stderr, "sql_bench: {}\n", why);
  std::exit(1);
}

void Setup() {
  auto server = sql::testing::FromEnv();
  if (!server) Die("QM_TEST_DB_SOCKET is not set (run bench/sql_bench.sh)");
  world = new World;
  world->server = *server;
  auto scratch = sql::testing::ScratchDB::Create(*server);
  if (!scratch) Die(scratch.error().Text());
  world->scratch = std::move(*scratch);
  std::string rows =
      "INSERT INTO article (id, url, publish_time, title, text, preview_text, image, "
      "meta_keywords, meta_desc, is_active) VALUES ";
  for (int i = 1; i <= kArticles; ++i) {
    if (i > 1) rows += ",";
    rows += fmt::format(
        "({0}, 'statya-{0}', DATE_ADD('2015-01-01 00:00:00', INTERVAL {0} * 37 HOUR), "
        "'Заметка номер {0} о программировании', REPEAT('<p>Текст статьи.</p>', 200), "
        "REPEAT('Превью статьи о коде. ', 12), '/img/{0}.png', 'c++, go', 'описание {0}', 1)",
        i);
  }
  if (platform::Error e = world->scratch->Exec(rows)) Die(e.Text());

  auto db = sql::DB::Open(world->scratch->config());
  if (!db) Die(db.error().Text());
  world->db = *db;
  if (platform::Error e = world->db->Ping()) Die(e.Text());
  world->articles = std::make_unique<repositories::articleRepository>(*world->db);

  MYSQL* m = mysql_init(nullptr);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  sql::Config c = world->scratch->config();
  if (!mysql_real_connect(m, c.host.c_str(), c.user.c_str(), c.password.c_str(), c.database.c_str(),
                          static_cast<unsigned>(std::stoul(c.port)), nullptr, 0)) {
    Die(mysql_error(m));
  }
  world->bare = m;
}

// Runs one coroutine to its end on the calling thread's event loop.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// One bare prepared-statement round trip, reading the row into an Article.
// `kept`: a statement prepared before, executed again and kept open after;
// without it the statement is prepared and closed around the one execution.
models::Article BareGetByID(MYSQL* m, std::int64_t id, MYSQL_STMT* kept = nullptr) {
  MYSQL_STMT* s = kept;
  if (s == nullptr) {
    s = mysql_stmt_init(m);
    if (mysql_stmt_prepare(s, kByID, std::strlen(kByID)) != 0) Die(mysql_stmt_error(s));
  }
  MYSQL_BIND param;
  std::memset(&param, 0, sizeof param);
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  mysql_stmt_bind_param(s, &param);
  my_bool update_max = 1;
  mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_execute(s) != 0 || mysql_stmt_store_result(s) != 0) Die(mysql_stmt_error(s));
  MYSQL_RES* meta = mysql_stmt_result_metadata(s);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  constexpr int kCols = 10;
  MYSQL_BIND out[kCols];
  std::memset(out, 0, sizeof out);
  std::int64_t rid = 0, active = 0;
  MYSQL_TIME when{};
  std::string text[kCols];
  unsigned long length[kCols] = {};
  my_bool is_null[kCols] = {};
  for (int i = 0; i < kCols; ++i) {
    out[i].length = &length[i];
    out[i].is_null = &is_null[i];
    if (i == 0 || i == 9) {
      out[i].buffer_type = MYSQL_TYPE_LONGLONG;
      out[i].buffer = i == 0 ? &rid : &active;
    } else if (i == 2) {
      out[i].buffer_type = MYSQL_TYPE_DATETIME;
      out[i].buffer = &when;
    } else {
      text[i].resize(std::max<unsigned long>(fields[i].max_length, 1));
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = text[i].data();
      out[i].buffer_length = text[i].size();
    }
  }
  mysql_stmt_bind_result(s, out);
  models::Article a;
  if (mysql_stmt_fetch(s) == 0) {
    a.ID = rid;
    a.URL.assign(text[1].data(), length[1]);
    a.PublishTime = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", when.year, when.month,
                                when.day, when.hour, when.minute, when.second);
    a.Title.assign(text[3].data(), length[3]);
    a.Image = {std::string(text[4].data(), length[4]), !is_null[4]};
    a.Text.assign(text[5].data(), length[5]);
    a.PreviewText = {std::string(text[6].data(), length[6]), !is_null[6]};
    a.MetaKeywords = {std::string(text[7].data(), length[7]), !is_null[7]};
    a.MetaDescription = {std::string(text[8].data(), length[8]), !is_null[8]};
    a.IsActive = active == 1;
  }
  mysql_free_result(meta);
  if (kept) {
    mysql_stmt_free_result(s);
  } else {
    mysql_stmt_close(s);
  }
  return a;
}

std::vector<models::ArticlePreview> BareAllPreview(MYSQL* m) {
  if (mysql_real_query(m, kAllPreview, std::strlen(kAllPreview)) != 0) Die(mysql_error(m));
  MYSQL_RES* res = mysql_store_result(m);
  std::vector<models::ArticlePreview> out;
  out.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    models::ArticlePreview& p = out.emplace_back();
    p.ID = std::strtoll(row[0], nullptr, 10);
    p.URL.assign(row[1], len[1]);
    p.PublishTime.assign(row[2], len[2]);
    p.Title.assign(row[3], len[3]);
    if (row[4]) p.PreviewText = {std::string(row[4], len[4]), true};
    if (row[5]) p.Image = {std::string(row[5], len[5]), true};
  }
  mysql_free_result(res);
  return out;
}

void BM_GetByID_Bare(benchmark::State& state) {
  for (auto _ : state) {
    models::Article a = BareGetByID(world->bare, kProbeID);
    if (a.ID != kProbeID) Die("bare GetByID read no row");
    benchmark::DoNotOptimize(a);
  }
}

// The same round trip on a statement prepared once: what keeping prepared
// statements on a connection would save.
void BM_GetByID_BareKept(benchmark::State& state) {
  MYSQL_STMT* s = mysql_stmt_init(world->bare);
  if (mysql_stmt_prepare(s, kByID, std::strlen(kByID)) != 0) Die(mysql_stmt_error(s));
  for (auto _ : state) {
    models::Article a = BareGetByID(world->bare, kProbeID, s);
    if (a.ID != kProbeID) Die("bare GetByID on a kept statement read no row");
    benchmark::DoNotOptimize(a);
  }
  mysql_stmt_close(s);
}

void BM_GetByID_Repository(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto a = Await(io, world->articles->GetByID(platform::Context(), kProbeID));
    if (!a || a->ID != kProbeID) Die("repository GetByID failed");
    benchmark::DoNotOptimize(a);
  }
}

// The hand-over alone: a statement whose context is already cancelled goes
// to the blocking pool and back without touching the server.
void BM_Handover(benchmark::State& state) {
  asio::io_context io;
  platform::Context cancelled = platform::Context::Cancellable();
  cancelled.Cancel();
  for (auto _ : state) {
    auto r = Await(io, world->db->Query(cancelled, "SELECT 1"));
    if (r) Die("a cancelled statement ran");
    benchmark::DoNotOptimize(r);
  }
}

void BM_AllPreview_Bare(benchmark::State& state) {
  for (auto _ : state) {
    auto v = BareAllPreview(world->bare);
    if (v.size() != kArticles) Die("bare GetAllPreview read too few rows");
    benchmark::DoNotOptimize(v);
  }
}

void BM_AllPreview_Repository(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto v = Await(io, world->articles->GetAllPreview(platform::Context()));
    if (!v || v->size() != kArticles) Die("repository GetAllPreview failed");
    benchmark::DoNotOptimize(v);
  }
}

// What a main-page cache miss costs in the data layer: read, map, build the
// page data's list value.
void BM_MainPagePreviews_Cold(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto previews = Await(io, world->articles->GetAllPreview(platform::Context()));
    if (!previews) Die(previews.error().Text());
    auto list = mapper::ConvertArticlePreviewModelsToDTO(std::move(*previews));
    if (!list) Die(list.error().Text());
    auto page = std::make_shared<platform::view::Map>();
    (*page)["articles"] = dto::ToValue(*list);
    benchmark::DoNotOptimize(page);
  }
}

// Only the mapping and list value, for the share of the cold build that is
// not the database.
void BM_MainPagePreviews_MapOnly(benchmark::State& state) {
  auto source = BareAllPreview(world->bare);
  for (auto _ : state) {
    auto list = mapper::ConvertArticlePreviewModelsToDTO(source);
    if (!list) Die(list.error().Text());
    auto page = std::make_shared<platform::view::Map>();
    (*page)["articles"] = dto::ToValue(*list);
    benchmark::DoNotOptimize(page);
  }
}

BENCHMARK(BM_GetByID_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetByID_BareKept)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetByID_Repository)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Handover)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AllPreview_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AllPreview_Repository)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MainPagePreviews_Cold)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MainPagePreviews_MapOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints the usual table and keeps each benchmark's time per iteration.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto at = [&](const char* name) {
    for (const auto& [k, v] : reporter.seconds) {
      if (k.rfind(name, 0) == 0) return v;
    }
    return 0.0;
  };
  auto ratio = [&](const char* what, const char* a, const char* b) {
    double x = at(a), y = at(b);
    if (x > 0 && y > 0)
      fmt::print("{}: {:.2f}x ({:.1f} us vs {:.1f} us)\n", what, x / y, x * 1e6, y * 1e6);
  };
  fmt::print("\n");
  ratio("GetByID, repository / bare Connector/C prepared statement", "BM_GetByID_Repository",
        "BM_GetByID_Bare");
  double hop = at("BM_Handover");
  if (hop > 0) fmt::print("hand-over to the blocking pool and back: {:.1f} us\n", hop * 1e6);
  ratio("GetAllPreview (1000 rows), repository / bare Connector/C text query",
        "BM_AllPreview_Repository", "BM_AllPreview_Bare");
  double cold = at("BM_MainPagePreviews_Cold");
  if (cold > 0) {
    fmt::print("cold main-page previews build (1000 articles): {:.2f} ms\n", cold * 1e3);
  }
  ratio("cold build / mapping and list value alone", "BM_MainPagePreviews_Cold",
        "BM_MainPagePreviews_MapOnly");
  mysql_close(world->bare);
  world->scratch.reset();
  benchmark::Shutdown();
  return 0;
}
