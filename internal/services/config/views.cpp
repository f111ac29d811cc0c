// The site's template functions (now, noescape, gridsep, version, ga, picture, search) and
// the engine over the template folder.

#include "internal/services/config/views.hpp"

#include <cstdio>
#include <ctime>

#include "internal/services/editor/editor.hpp"
#include "internal/services/media/picture.hpp"
#include "platform/core/text.hpp"

namespace quillmere::config {

namespace view = platform::view;
using platform::Error;
using platform::Fail;
using platform::Result;

bool gridsep(long long i, long long n) {
  long long k = i + 1;
  return k % 3 == 0 && k != n;
}

std::shared_ptr<view::Engine> makeEngine(const interfaces::IEnv& env, std::string directory,
                                         view::CompileMode mode) {
  auto engine =
      std::make_shared<view::Engine>(std::move(directory), std::string(kTemplateExt), mode);
  engine->AddFunc("now", [](std::span<const view::Value> args) -> Result<view::Value> {
    if (!args.empty()) return Fail(Error("now takes no arguments"));
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return view::Value(
        view::Time{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
  });
  // The article body passes through here on every article page: the text
  // is handed back lent, not copied (the engine copies it only when the
  // argument itself lives no longer than the call).
  engine->AddFunc("noescape", [](std::span<const view::Value> args) -> Result<view::Value> {
    if (args.size() != 1 || (args[0].kind() != view::Value::Kind::kText &&
                             args[0].kind() != view::Value::Kind::kHtml)) {
      return Fail(Error("noescape takes one text"));
    }
    return view::Value::BorrowHtml(args[0].as_text());
  });
  // Called once per preview: the integer form spares the page a value per
  // argument and the call through std::function.
  engine->AddFunc(
      "gridsep",
      [](std::span<const view::Value> args) -> Result<view::Value> {
        if (args.size() != 2 || args[0].kind() != view::Value::Kind::kInt ||
            args[1].kind() != view::Value::Kind::kInt) {
          return Fail(Error("gridsep takes two integers"));
        }
        return view::Value(gridsep(args[0].as_int(), args[1].as_int()));
      },
      view::IntTest{2, [](const std::int64_t* a) { return gridsep(a[0], a[1]); }});
  const interfaces::IEnv* e = &env;
  engine->AddFunc("version", [e](std::span<const view::Value> args) -> Result<view::Value> {
    if (!args.empty()) return Fail(Error("version takes no arguments"));
    return view::Value::Borrow(e->GetStaticVersion());
  });
  engine->AddFunc("ga", [e](std::span<const view::Value> args) -> Result<view::Value> {
    if (!args.empty()) return Fail(Error("ga takes no arguments"));
    return view::Value(e->IsGAEnabled());
  });
  // Every image a page shows: picture ADDRESS ALT LAZY ["card"]. With the
  // editor on, an upload's stored copies are offered; otherwise, and for
  // any other address, the plain <img> the pages always wrote.
  const media::Pictures* pictures =
      editor::IsOn(env) ? &media::SharedPictures(editor::MediaDir(env)) : nullptr;
  engine->AddFunc("picture", [pictures](std::span<const view::Value> args) -> Result<view::Value> {
    using Kind = view::Value::Kind;
    if (args.size() < 3 || args.size() > 4 || args[0].kind() != Kind::kText ||
        args[1].kind() != Kind::kText || args[2].kind() != Kind::kBool ||
        (args.size() == 4 && (args[3].kind() != Kind::kText || args[3].as_text() != "card"))) {
      return Fail(Error("picture takes an address, an alt text, a flag and maybe \"card\""));
    }
    const std::string_view address = args[0].as_text();
    const media::Slot slot = args.size() == 4 ? media::Slot::kCard : media::Slot::kArticle;
    std::shared_ptr<const media::Sizes> sizes = pictures ? pictures->Find(address) : nullptr;
    return view::Value(view::Html{
        media::PictureMarkup(sizes.get(), address, args[1].as_text(), args[2].as_bool(), slot)});
  });
  // The search field of the header, with SEARCH=on only.
  engine->AddFunc("search", [e](std::span<const view::Value> args) -> Result<view::Value> {
    if (!args.empty()) return Fail(Error("search takes no arguments"));
    return view::Value(platform::text::TrimSpace(e->GetSearch()) == "on");
  });
  return engine;
}

void loadViews(view::Engine& engine, std::FILE* out) {
  if (Error err = engine.Load()) {
    std::string line = "views: " + err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
}

std::shared_ptr<view::Engine> initEngine(const interfaces::IEnv& env) {
  return makeEngine(env, std::string(kTemplateDir));
}

}  // namespace quillmere::config
