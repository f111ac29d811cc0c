// What a render allocates: nothing into a buffer that is large enough, and
// one block into an empty one once the template has been rendered before.
// Its own test program, since it counts every allocation of the process.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "platform/view/engine.hpp"
#include "platform/view/testing/temp_templates.hpp"

namespace {

// Initialised at compile time, so allocations made by static constructors before main are counted
// correctly too.
std::atomic<long> g_allocations{0};

}  // namespace

// Kept out of line: inlined into a test, GCC 12 pairs the free() below with
// the operator new of the caller and warns of a mismatch
// (-Wmismatched-new-delete) that the replacement pair does not have.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace platform::view {
namespace {

class Card : public Record {
 public:
  // The title has characters that need escaping and takes 27 bytes for card 0, more than common
  // strings hold inline, so a copy of it would show up in the counts.
  explicit Card(int i)
      : title_("Заметка <" + std::to_string(i) + "> & всё"), url_("a-" + std::to_string(i)) {}
  bool Field(std::string_view name, Value& out) const override {
    return FieldAt(FieldIndex(name), out);
  }
  // These numbers must match the ones FieldAt tests for. An unknown name gives -1, for which
  // FieldAt returns false and leaves the output alone.
  int FieldIndex(std::string_view name) const override {
    return name == "Title" ? 0 : name == "URL" ? 1 : -1;
  }
  bool FieldAt(int index, Value& out) const override {
    if (index == 0) out.SetBorrow(title_);
    if (index == 1) out.SetBorrow(url_);
    return index == 0 || index == 1;
  }

 private:
  std::string title_, url_;
};

// The order of members matters: the directory must exist before the engine takes its path.
struct Site {
  testing::TempTemplates dir;
  Engine engine{dir.path(), ".html"};
  Value data;

  Site() {
    dir.Write("_layout.html", "<title>{{.title}}</title><main>{{embed}}</main>");
    dir.Write("index.html",
              "{{range $i, $c := .cards}}{{template \"card\" $c}}"
              "{{if eq $i 1}}<hr>{{end}}{{else}}none{{end}}"
              "{{with .title}}<p title=\"{{.}}\">{{.}}</p>{{end}}");
    dir.Write("card.html",
              "<a href=\"/article/{{.URL}}?from={{.Title}}\">{{.Title}}</a>"
              "{{if not .URL}}!{{end}}");
    List cards;
    for (int i = 0; i < 30; ++i) cards.emplace_back(std::make_shared<const Card>(i));
    data = Value(Map{{"title", "Квернолист"}, {"cards", Value(std::move(cards))}});
    // The templates must be written before this call. A constructor cannot use ASSERT, so a failed
    // load ends the program.
    if (engine.Load()) std::abort();
  }
};

TEST(RenderAllocations, NoneIntoALargeEnoughBuffer) {
  Site site;
  std::string out;
  ASSERT_FALSE(site.engine.Render(out, "index", site.data, "_layout"));
  const std::string first = out;
  out.clear();
  // Done before the count is taken, and clear keeps the capacity, so the renders below find the
  // room already there.
  out.reserve(4 * first.size());
  long before = g_allocations.load();
  for (int i = 0; i < 10; ++i) {
    out.clear();
    ASSERT_FALSE(site.engine.Render(out, "index", site.data, "_layout"));
  }
  // Only the difference counts, which leaves out the setup and the first render.
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(out, first);
}

TEST(RenderAllocations, OneBlockIntoAnEmptyBufferAfterTheFirstRender) {
  Site site;
  std::string warm;
  ASSERT_FALSE(site.engine.Render(warm, "index", site.data, "_layout"));
  // Makes sure the page is far too long for a string's inline storage, so the next renders must
  // allocate.
  ASSERT_GT(warm.size(), 1000u);
  for (int i = 0; i < 3; ++i) {
    // A new string each round, so no capacity is carried over from the round before.
    std::string out;
    long before = g_allocations.load();
    ASSERT_FALSE(site.engine.Render(out, "index", site.data, "_layout"));
    EXPECT_EQ(g_allocations.load() - before, 1);
    EXPECT_EQ(out, warm);
  }
}

// A form page: its layout and the page hold many withs and ranges between
// them, which still fit the runner's own room.
TEST(RenderAllocations, NoneForManyWithsAndRanges) {
  testing::TempTemplates dir;
  std::string layout, page;
  for (int i = 0; i < 6; ++i) layout += "{{with .title}}<b>{{.}}</b>{{end}}";
  // Inside the with, the dot is the title, so the cards are reached through $. With the layout
  // this makes 13 withs and 7 ranges in one render.
  for (int i = 0; i < 7; ++i) page += "{{with .title}}{{range $.cards}}{{.Title}}{{end}}{{end}}";
  dir.Write("_layout.html", layout + "<main>{{embed}}</main>");
  dir.Write("form.html", page);
  Engine engine{dir.path(), ".html"};
  ASSERT_FALSE(engine.Load());
  List cards;
  for (int i = 0; i < 3; ++i) cards.emplace_back(std::make_shared<const Card>(i));
  const Value data(Map{{"title", "Квернолист"}, {"cards", Value(std::move(cards))}});
  std::string out;
  ASSERT_FALSE(engine.Render(out, "form", data, "_layout"));
  const std::string first = out;
  out.reserve(4 * first.size());
  long before = g_allocations.load();
  out.clear();
  ASSERT_FALSE(engine.Render(out, "form", data, "_layout"));
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(out, first);
}

}  // namespace
}  // namespace platform::view
