// The editor's Markdown conversion of an article of about 30 KB (prose,
// tables, fenced code, lists, links), as one save does it.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/services/editor/markdown.hpp"

namespace {

// Repeats one whole section until the text holds at least `bytes` bytes, so the result overshoots
// by less than a section and no table or code fence is cut off midway. Zero gives an empty string.
std::string Article(std::size_t bytes) {
  const std::string section =
      "## Раздел о сортировке\n\n"
      "Сортировка слиянием делит массив пополам, сортирует половины и **сливает** их; "
      "её сложность `O(n log n)` в любом случае, а ~~быстрая~~ сортировка в худшем "
      "случае квадратична. Подробнее: https://example.org/merge-sort и [Кнут](/tag/algorithms).\n\n"
      "| Алгоритм | В среднем | В худшем | Память |\n"
      "|----------|-----------|----------|--------|\n"
      "| Слиянием | n log n   | n log n  | n      |\n"
      "| Быстрая  | n log n   | n²       | log n  |\n\n"
      "```go\nfunc merge(a, b []int) []int {\n\tout := make([]int, 0, len(a)+len(b))\n"
      "\tfor len(a) > 0 && len(b) > 0 {\n\t\tif a[0] <= b[0] {\n"
      "\t\t\tout, a = append(out, a[0]), a[1:]\n\t\t} else {\n"
      "\t\t\tout, b = append(out, b[0]), b[1:]\n\t\t}\n\t}\n"
      "\treturn append(append(out, a...), b...)\n}\n```\n\n"
      "- первый шаг: разделить;\n- второй шаг: отсортировать;\n- третий шаг: слить.\n\n";
  // Sizes here are UTF-8 bytes, not characters: a Cyrillic letter counts as two.
  std::string out;
  while (out.size() < bytes) out += section;
  return out;
}

void BM_MarkdownToHTML30KB(benchmark::State& state) {
  // Built before the loop, so assembling the text is not timed.
  const std::string md = Article(30 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::editor::MarkdownToHTML(md));
  // Uses the real length, since the text runs past 30 * 1024; total bytes over all iterations give
  // the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * md.size()));
  // A plain counter, not a rate: it shows the input size beside the time.
  state.counters["bytes"] = static_cast<double>(md.size());
}
BENCHMARK(BM_MarkdownToHTML30KB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
