// The per-request cost of the form pages' validation: a new validator and
// Russian translator, then one TagForm validated (valid, and with both
// fields failing and turned into the error map), and a posted body bound.
// A hand-written check of the same two rules is the floor; the ratio to it
// is printed at the end.
//
//   form_bench [--benchmark_repetitions=N] [--benchmark_min_time=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "internal/helpers/trans.hpp"
#include "internal/helpers/validate.hpp"
#include "internal/models/models.hpp"
#include "platform/core/text.hpp"
#include "platform/form/form.hpp"

namespace {

using quillmere::models::TagForm;
namespace validator = platform::validator;

std::map<std::string, double> g_ns;  // benchmark name -> ns per iteration

const TagForm kValid{.ID = 3, .Tag = "Сортировка", .URL = "sorting"};
const TagForm kInvalid{.ID = 3, .Tag = "", .URL = std::string(256, 'u')};

// Validator and translator made, nothing validated.
void BM_NewValidatorAndTranslator(benchmark::State& state) {
  for (auto _ : state) {
    validator::Validator v;
    auto trans = quillmere::helpers::GetDefaultTranslator(v);
    benchmark::DoNotOptimize(trans);
  }
}

// What the tag pages do for a valid POST: make both, validate, map.
void BM_ValidTagForm(benchmark::State& state) {
  for (auto _ : state) {
    validator::Validator v;
    auto trans = quillmere::helpers::GetDefaultTranslator(v);
    auto errors = v.Struct(kValid);
    auto map = quillmere::helpers::FormatValidateErrors(errors, *trans);
    benchmark::DoNotOptimize(map);
  }
}

// Both fields failing: two translated messages in the error map.
void BM_InvalidTagForm(benchmark::State& state) {
  for (auto _ : state) {
    validator::Validator v;
    auto trans = quillmere::helpers::GetDefaultTranslator(v);
    auto errors = v.Struct(kInvalid);
    auto map = quillmere::helpers::FormatValidateErrors(errors, *trans);
    benchmark::DoNotOptimize(map);
  }
}

// The same two rules on the valid form, written by hand.
void BM_HandWrittenCheck(benchmark::State& state) {
  for (auto _ : state) {
    std::map<std::string, std::string> map;
    const TagForm& f = kValid;
    if (f.Tag.empty()) map["TagForm.Tag"] = "Tag обязательное поле";
    if (platform::text::CodePointCount(f.Tag) > 255) map["TagForm.Tag"] = "max";
    if (f.URL.empty()) map["TagForm.URL"] = "URL обязательное поле";
    if (platform::text::CodePointCount(f.URL) > 255) map["TagForm.URL"] = "max";
    benchmark::DoNotOptimize(map);
  }
}

// A posted tag form laid onto the stored tag.
void BM_BindTagForm(benchmark::State& state) {
  for (auto _ : state) {
    TagForm f = kValid;
    auto err = platform::form::Bind("application/x-www-form-urlencoded",
                                    "tag=%D0%A1%D0%BE%D1%80%D1%82%D0%B8%D1%80%D0%BE%D0%B2%D0%BA"
                                    "%D0%B0&url=sorting",
                                    f);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(f);
  }
}

BENCHMARK(BM_NewValidatorAndTranslator);
BENCHMARK(BM_ValidTagForm);
BENCHMARK(BM_InvalidTagForm);
BENCHMARK(BM_HandWrittenCheck);
BENCHMARK(BM_BindTagForm);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions <= 1) {
        g_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        g_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double hand = g_ns["BM_HandWrittenCheck"];
  if (hand > 0) {
    std::printf("\nvalidator + translator + valid TagForm: %.0f ns, %.1fx the hand-written check\n",
                g_ns["BM_ValidTagForm"], g_ns["BM_ValidTagForm"] / hand);
    std::printf("validator + translator + failing TagForm + error map: %.0f ns\n",
                g_ns["BM_InvalidTagForm"]);
  }
  return 0;
}
