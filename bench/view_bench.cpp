// The template engine on the server's hot path: the main page with 20
// previews rendered inside its layout, against a hand-written C++ function
// that writes the same bytes with the same escaping, and the same render on
// 1 and on 4 threads at once. Prints both figures as ratios at the end.
//
//   view_bench [--benchmark_repetitions=N] [--benchmark_min_time=...]
//   view_bench --pages=engine:N | --pages=hand:N | --pages=once:N
//       (N pages, for callgrind; once: the writer that escapes a card's URL once)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

// The engine's private headers, on purpose: the hand-written writers below
// write through the engine's own Sink with its own escapers, so the
// comparison differs only in how the page is put together, not in how
// bytes are escaped or the output grows.
#include "platform/view/detail/escape.hpp"
#include "platform/view/detail/sink.hpp"
#include "platform/view/engine.hpp"

namespace view = platform::view;

namespace {

// ---------------------------------------------------------------------------
// The page

const char* const kLayout =
    "<!DOCTYPE html>\n"
    "<html lang=\"ru\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>{{.headTitle}}</title>\n"
    "<meta name=\"description\" content=\"{{.headDescription}}\">\n"
    "<link rel=\"stylesheet\" href=\"/css/site.css?v={{version}}\">\n"
    "{{if ga}}<script src=\"/js/analytics.js?v={{version}}\" defer></script>\n"
    "{{end}}</head>\n"
    "<body>\n"
    "<header class=\"site-header\"><a class=\"brand\" href=\"/\">Квернолист</a></header>\n"
    "<main id=\"content\">\n"
    "{{embed}}</main>\n"
    "<footer class=\"site-footer\"><p>© 2026 Квернолист</p></footer>\n"
    "</body>\n"
    "</html>\n";

const char* const kIndex = "{{template \"partials/previews\" .articles}}";

const char* const kPreviews =
    "<section class=\"previews\">\n"
    "{{range $i, $a := .}}{{template \"partials/preview\" $a}}"
    "{{if gridsep $i (len $)}}<div class=\"row-break\"></div>\n{{end}}"
    "{{else}}<p class=\"empty\">Здесь пока нет ни одной статьи.</p>\n{{end}}"
    "</section>\n";

const char* const kPreview =
    "<article class=\"card\">\n"
    "<a class=\"card__cover{{if not .Image}} card__cover--blank{{end}}\" "
    "href=\"/article/{{.URL}}\">{{if .Image}}<img src=\"{{.Image}}\" alt=\"\" "
    "loading=\"lazy\">{{end}}</a>\n"
    "<p class=\"card__date\">{{.PublishTime}}</p>\n"
    "<h2 class=\"card__title\"><a href=\"/article/{{.URL}}\">{{.Title}}</a></h2>\n"
    "{{with .PreviewText}}<p class=\"card__text\">{{.}}</p>\n{{end}}"
    "<p class=\"card__more\"><a href=\"/article/{{.URL}}\">Читать дальше</a></p>\n"
    "</article>\n";

// A view record as the public pages hand it to templates: fields by name,
// and numbered for the engine's fast path.
class Preview : public view::Record {
 public:
  std::string Title, URL, Image, PublishTime, PreviewText;
  bool Field(std::string_view name, view::Value& out) const override {
    return FieldAt(FieldIndex(name), out);
  }
  int FieldIndex(std::string_view name) const override {
    return name == "Title"         ? 0
           : name == "URL"         ? 1
           : name == "Image"       ? 2
           : name == "PublishTime" ? 3
           : name == "PreviewText" ? 4
                                   : -1;
  }
  bool FieldAt(int index, view::Value& out) const override {
    const std::string* const fields[] = {&Title, &URL, &Image, &PublishTime, &PreviewText};
    if (index < 0 || index >= 5) return false;
    out.SetBorrow(*fields[index]);
    return true;
  }
  std::ptrdiff_t TextFieldOffset(std::string_view name) const override {
    const std::string* const fields[] = {&Title, &URL, &Image, &PublishTime, &PreviewText};
    int index = FieldIndex(name);
    return index < 0 ? -1 : TextOffset(*fields[index]);
  }
};

// The same record with each text escaped once for where the cards write
// it, as the site's preview records keep theirs: a type of its own, so that
// the engine learns its kept escapes (rendered by an engine of its own).
class KeptPreview : public Preview {
 public:
  void Keep() {
    kept[0] = view::KeptEscape(Title, view::KeptEscape::kHtml);
    kept[1] = view::KeptEscape(URL, view::KeptEscape::kUrl);
    kept[2] = view::KeptEscape(Image, view::KeptEscape::kUrlStart);
    kept[3] = view::KeptEscape(PublishTime, view::KeptEscape::kHtml);
    kept[4] = view::KeptEscape(PreviewText, view::KeptEscape::kHtml);
  }
  std::ptrdiff_t KeptEscapeOffset(std::string_view name) const override {
    const int index = FieldIndex(name);
    return index < 0 ? -1 : KeptOffset(kept[index]);
  }
  view::KeptEscape kept[5];
};

template <class P>
std::vector<std::shared_ptr<const Preview>> MakePreviews() {
  std::vector<std::shared_ptr<const Preview>> v;
  for (int i = 0; i < 20; ++i) {
    auto p = std::make_shared<P>();
    p->Title = "Статья №" + std::to_string(i + 1) + ": «C++ & Go» — <шаблоны> и \"кэш\"";
    p->URL = "article-" + std::to_string(i + 1) + "-c++";
    p->Image = i % 3 == 0 ? "" : "/img/cover-" + std::to_string(i) + ".webp";
    p->PublishTime = std::to_string(1 + i) + " марта 2024";
    p->PreviewText = i % 4 == 3
                         ? ""
                         : "Разбираем, как устроен движок шаблонов с экранированием по контексту: "
                           "что происходит с текстом, атрибутами и ссылками, и почему 'a + b' "
                           "пишется иначе в HTML и в URL.";
    if constexpr (std::is_same_v<P, KeptPreview>) p->Keep();
    v.push_back(std::move(p));
  }
  return v;
}

view::Value MakePageData(const std::vector<std::shared_ptr<const Preview>>& previews) {
  view::List list;
  for (const auto& p : previews) list.emplace_back(p);
  return view::Value(view::Map{
      {"headTitle", "Квернолист"},
      {"headDescription", "Личный блог о Go, C++, SQL и Linux"},
      {"articles", view::Value(std::move(list))},
  });
}

const std::vector<std::shared_ptr<const Preview>>& Previews() {
  static const auto v = MakePreviews<Preview>();
  return v;
}

const view::Value& PageData() {
  static const view::Value data = MakePageData(Previews());
  return data;
}

// The page data with kept escapes.
const view::Value& KeptPageData() {
  static const view::Value data = MakePageData(MakePreviews<KeptPreview>());
  return data;
}

const std::string kVersion = "20240301";

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmbenchXXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void WriteFile(const std::string& path, const char* text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The engine over the page's templates, loaded.
view::Engine* MakeEngine() {
  std::string dir = TempDir();
  WriteFile(dir + "/_layout.html", kLayout);
  WriteFile(dir + "/index.html", kIndex);
  WriteFile(dir + "/partials/previews.html", kPreviews);
  WriteFile(dir + "/partials/preview.html", kPreview);
  auto* e = new view::Engine(dir, ".html");
  e->AddFunc(
      "gridsep",
      [](std::span<const view::Value> a) -> platform::Result<view::Value> {
        std::int64_t k = a[0].as_int() + 1;
        return view::Value(k % 3 == 0 && k != a[1].as_int());
      },
      view::IntTest{2, [](const std::int64_t* a) {
                      std::int64_t k = a[0] + 1;
                      return k % 3 == 0 && k != a[1];
                    }});
  e->AddFunc("version", [](std::span<const view::Value>) -> platform::Result<view::Value> {
    return view::Value::Borrow(kVersion);
  });
  e->AddFunc("ga", [](std::span<const view::Value>) -> platform::Result<view::Value> {
    return view::Value(false);
  });
  if (platform::Error err = e->Load()) {
    std::fprintf(stderr, "views: %s\n", err.Text().c_str());
    std::abort();
  }
  std::filesystem::remove_all(dir);
  return e;
}

view::Engine& TheEngine() {
  static view::Engine* engine = MakeEngine();
  return *engine;
}

// The engine that renders KeptPageData.
view::Engine& TheKeptEngine() {
  static view::Engine* engine = MakeEngine();
  return *engine;
}

// ---------------------------------------------------------------------------
// The same page by hand

// The engine's own escapers, each called directly as a hand-written writer
// would, and the same sink (sized ahead, as the engine sizes it),
// so the two differ only in how the page is put together.
using view::detail::Delim;
using view::detail::EscKind;
using view::detail::TextEscaperFor;
const view::detail::TextEscaper kText = TextEscaperFor({EscKind::kHtml, Delim::kNone});
const view::detail::TextEscaper kAttrText = TextEscaperFor({EscKind::kAttr, Delim::kDouble});
const view::detail::TextEscaper kUrlStart = TextEscaperFor({EscKind::kUrlStart, Delim::kDouble});
const view::detail::TextEscaper kUrlPath = TextEscaperFor({EscKind::kUrlPart, Delim::kDouble});
const view::detail::TextEscaper kUrlQuery = TextEscaperFor({EscKind::kUrlQuery, Delim::kDouble});

// With `kUrlOnce`, the card's URL is escaped once and its bytes copied for
// the other two links, as the engine does with a field written again.
template <bool kUrlOnce = false>
void HandWritten(std::string& buffer, const view::Map& data) {
  view::detail::Sink out(buffer, 16 * 1024);
  auto text = [&](const char* key) { return data.find(key)->second.as_text(); };
  out.append("<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n<title>");
  kText(out, text("headTitle"));
  out.append("</title>\n<meta name=\"description\" content=\"");
  kAttrText(out, text("headDescription"));
  out.append("\">\n<link rel=\"stylesheet\" href=\"/css/site.css?v=");
  kUrlQuery(out, kVersion);
  out.append(
      "\">\n</head>\n<body>\n<header class=\"site-header\"><a class=\"brand\" "
      "href=\"/\">Квернолист</a></header>\n<main id=\"content\">\n");
  const auto& list = Previews();
  out.append("<section class=\"previews\">\n");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Preview& p = *list[i];
    out.append("<article class=\"card\">\n<a class=\"card__cover");
    if (p.Image.empty()) out.append(" card__cover--blank");
    out.append("\" href=\"/article/");
    const std::size_t url_at = out.Written();
    kUrlPath(out, p.URL);
    const std::size_t url_len = out.Written() - url_at;
    auto url = [&] {
      if (kUrlOnce) {
        out.AppendWritten(url_at, url_len);
      } else {
        kUrlPath(out, p.URL);
      }
    };
    out.append("\">");
    if (!p.Image.empty()) {
      out.append("<img src=\"");
      kUrlStart(out, p.Image);
      out.append("\" alt=\"\" loading=\"lazy\">");
    }
    out.append("</a>\n<p class=\"card__date\">");
    kText(out, p.PublishTime);
    out.append("</p>\n<h2 class=\"card__title\"><a href=\"/article/");
    url();
    out.append("\">");
    kText(out, p.Title);
    out.append("</a></h2>\n");
    if (!p.PreviewText.empty()) {
      out.append("<p class=\"card__text\">");
      kText(out, p.PreviewText);
      out.append("</p>\n");
    }
    out.append("<p class=\"card__more\"><a href=\"/article/");
    url();
    out.append("\">Читать дальше</a></p>\n</article>\n");
    std::size_t k = i + 1;
    if (k % 3 == 0 && k != list.size()) out.append("<div class=\"row-break\"></div>\n");
  }
  out.append("</section>\n");
  out.append(
      "</main>\n<footer class=\"site-footer\"><p>© 2026 Квернолист</p></footer>\n</body>\n"
      "</html>\n");
}

// ---------------------------------------------------------------------------
// Benchmarks

void EnginePages(benchmark::State& state, const view::Engine& e, const view::Value& data) {
  std::string out;
  out.reserve(64 * 1024);
  for (auto _ : state) {
    out.clear();
    platform::Error err = e.Render(out, "index", data, "_layout");
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
void BM_EngineMainPage(benchmark::State& state) { EnginePages(state, TheEngine(), PageData()); }
BENCHMARK(BM_EngineMainPage)->Threads(1)->Threads(4)->UseRealTime();

void BM_EngineKeptMainPage(benchmark::State& state) {
  EnginePages(state, TheKeptEngine(), KeptPageData());
}
BENCHMARK(BM_EngineKeptMainPage)->Threads(1)->UseRealTime();

template <bool kUrlOnce>
void HandWrittenPages(benchmark::State& state) {
  const view::Map& data = PageData().as_map();
  std::string out;
  out.reserve(64 * 1024);
  for (auto _ : state) {
    out.clear();
    HandWritten<kUrlOnce>(out, data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HandWrittenMainPage(benchmark::State& state) { HandWrittenPages<false>(state); }
// On 4 threads too: how far this machine itself lets a page scale.
BENCHMARK(BM_HandWrittenMainPage)->Threads(1)->Threads(4)->UseRealTime();

void BM_HandWrittenUrlOnceMainPage(benchmark::State& state) { HandWrittenPages<true>(state); }
BENCHMARK(BM_HandWrittenUrlOnceMainPage)->Threads(1)->UseRealTime();

// Keeps each run's pages per second, to print the ratios at the end.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.run_name.str()] = it->second.value;
      cpu[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
  std::map<std::string, double> cpu;  // CPU time per page
};

}  // namespace

int main(int argc, char** argv) {
  // The two pages must be the same bytes, or the comparison means nothing.
  std::string a, b;
  if (platform::Error err = TheEngine().Render(a, "index", PageData(), "_layout")) {
    std::fprintf(stderr, "render: %s\n", err.Text().c_str());
    return 1;
  }
  HandWritten(b, PageData().as_map());
  std::string once;
  HandWritten<true>(once, PageData().as_map());
  auto same = [&b](const std::string& x, const char* name) {
    if (x == b) return true;
    std::size_t i = 0;
    while (i < x.size() && i < b.size() && x[i] == b[i]) ++i;
    std::fprintf(stderr, "the pages differ at byte %zu:\n%s: %.80s\nhand:   %.80s\n", i, name,
                 x.c_str() + i, b.c_str() + i);
    return false;
  };
  std::string kept;
  for (int turn = 0; turn < 2; ++turn) {  // the second reads the kept escapes
    kept.clear();
    if (platform::Error err = TheKeptEngine().Render(kept, "index", KeptPageData(), "_layout")) {
      std::fprintf(stderr, "render: %s\n", err.Text().c_str());
      return 1;
    }
  }
  if (!same(a, "engine") || !same(once, "hand, URL once") || !same(kept, "kept")) return 1;
  std::printf("main page: %zu bytes, 20 previews\n", a.size());

  // --pages=engine:N, hand:N or once:N renders N pages and stops: a fixed
  // amount of work for an instruction count under callgrind.
  if (argc > 1 && std::string_view(argv[1]).starts_with("--pages=")) {
    std::string_view mode = std::string_view(argv[1]).substr(8);
    const bool engine = mode.starts_with("engine:"), once = mode.starts_with("once:");
    long n = std::atol(std::string(mode.substr(mode.find(':') + 1)).c_str());
    std::string out;
    for (long i = 0; i < n; ++i) {
      out.clear();
      if (engine) {
        (void)TheEngine().Render(out, "index", PageData(), "_layout");
      } else if (once) {
        HandWritten<true>(out, PageData().as_map());
      } else {
        HandWritten(out, PageData().as_map());
      }
      benchmark::DoNotOptimize(out.data());
    }
    return 0;
  }

  // Nine runs of each by default, in a random order so that a slow spell
  // of the machine falls on both writers alike, compared by their medians:
  // these machines are shared and noisy.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool has_reps = false, has_interleave = false;
  for (int i = 1; i < argc; ++i) {
    has_reps |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
    has_interleave |=
        std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving");
  }
  if (!has_reps) args.push_back(reps.data());
  if (!has_interleave) args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  double engine1 = rec.rate["BM_EngineMainPage/real_time/threads:1"];
  double engine4 = rec.rate["BM_EngineMainPage/real_time/threads:4"];
  double hand = rec.rate["BM_HandWrittenMainPage/real_time/threads:1"];
  double hand4 = rec.rate["BM_HandWrittenMainPage/real_time/threads:4"];
  double hand_once = rec.rate["BM_HandWrittenUrlOnceMainPage/real_time/threads:1"];
  double kept1 = rec.rate["BM_EngineKeptMainPage/real_time/threads:1"];
  if (engine1 > 0 && hand > 0) {
    std::printf("engine vs hand-written, pages per second: %.2f (%.0f vs %.0f)\n", engine1 / hand,
                engine1, hand);
  }
  if (engine1 > 0 && hand_once > 0) {
    // The engine copies a field written again; so does this writer.
    std::printf(
        "engine vs hand-written that escapes each card's URL once, pages per second: %.2f (%.0f "
        "vs %.0f)\n",
        engine1 / hand_once, engine1, hand_once);
  }
  if (kept1 > 0 && hand > 0) {
    // The texts escaped once when the page data were built.
    std::printf("engine with kept escapes vs hand-written, pages per second: %.2f (%.0f vs %.0f)\n",
                kept1 / hand, kept1, hand);
  }
  if (engine1 > 0 && engine4 > 0) {
    std::printf("engine on 4 threads vs 1 thread, pages per second: %.2f (%.0f vs %.0f)\n",
                engine4 / engine1, engine4, engine1);
  }
  double cpu1 = rec.cpu["BM_EngineMainPage/real_time/threads:1"];
  double cpu4 = rec.cpu["BM_EngineMainPage/real_time/threads:4"];
  if (cpu1 > 0 && cpu4 > 0) {
    // Near 1 when renders do not get in each other's way.
    std::printf("engine CPU time per page on 4 threads vs 1 thread: %.2f\n", cpu4 / cpu1);
  }
  if (hand > 0 && hand4 > 0) {
    std::printf("hand-written on 4 threads vs 1 thread (the machine's own scaling): %.2f\n",
                hand4 / hand);
  }
  return 0;
}
