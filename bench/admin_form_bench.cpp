// What an administration form page spends per request besides the network:
// a new validator with the Russian translator (built for every request, GET
// included), validating the tag form, turning failures into the error map,
// and rendering the empty tag form inside the admin layout from the real
// templates. Run from the repository's root (the templates are read from
// internal/templates).

#include <benchmark/benchmark.h>

#include <string>

#include "internal/dto/dto.hpp"
#include "internal/helpers/trans.hpp"
#include "internal/helpers/validate.hpp"
#include "internal/models/models.hpp"
#include "platform/validator/validator.hpp"
#include "platform/view/engine.hpp"

namespace {

using platform::validator::Validator;
using platform::view::Value;

void BM_ValidatorAndTranslator(benchmark::State& state) {
  for (auto _ : state) {
    Validator v;
    auto trans = quillmere::helpers::GetDefaultTranslator(v);
    benchmark::DoNotOptimize(trans);
  }
}
BENCHMARK(BM_ValidatorAndTranslator);

void BM_ValidateValidTagForm(benchmark::State& state) {
  Validator v;
  quillmere::models::TagForm form{0, "Алгоритмы", "algorithms"};
  for (auto _ : state) benchmark::DoNotOptimize(v.Struct(form));
}
BENCHMARK(BM_ValidateValidTagForm);

void BM_ValidateEmptyTagFormAndFormat(benchmark::State& state) {
  Validator v;
  auto trans = quillmere::helpers::GetDefaultTranslator(v);
  quillmere::models::TagForm form;
  for (auto _ : state) {
    auto errors = quillmere::helpers::FormatValidateErrors(v.Struct(form), *trans);
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_ValidateEmptyTagFormAndFormat);

void BM_RenderEmptyTagForm(benchmark::State& state) {
  platform::view::Engine engine("internal/templates", ".html");
  engine.AddFunc("now", [](auto) -> platform::Result<Value> {
    return Value(platform::view::Time{2026, 1, 1, 0, 0, 0});
  });
  engine.AddFunc("version", [](auto) -> platform::Result<Value> { return Value("1"); });
  engine.AddFunc("noescape", [](auto args) -> platform::Result<Value> {
    return Value(platform::view::Html{std::string(args[0].as_text())});
  });
  engine.AddFunc("gridsep", [](auto) -> platform::Result<Value> { return Value(false); });
  engine.AddFunc("ga", [](auto) -> platform::Result<Value> { return Value(false); });
  if (platform::Error err = engine.Load()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::string out;
  for (auto _ : state) {
    platform::view::Map map;
    map["form"] = quillmere::dto::ToValue(quillmere::models::TagForm{});
    map["errors"] = quillmere::dto::ToValue(quillmere::helpers::ErrorMap{});
    map["section"] = "tag";
    map["title"] = "Добавление тега";
    out.clear();
    platform::Error err =
        engine.Render(out, "admin/tag_edit", Value(std::move(map)), "admin/_layout");
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderEmptyTagForm);

}  // namespace

BENCHMARK_MAIN();
