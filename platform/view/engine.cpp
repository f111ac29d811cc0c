// The template engine: the folder's templates loaded and compiled, and
// renders run.

#include "platform/view/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/view/detail/program.hpp"

namespace platform::view {

namespace fs = std::filesystem;
using namespace detail;

// Walks a directory, parses its template files into one map keyed by name, compiles each entry and
// renders by name. AddFunc only fills the function list, so it has to run before Load, which
// numbers those functions, walks, compiles and fills the entries. Render then looks entries up and
// writes nothing back into them but an atomic size hint.
struct Engine::Impl {
  std::string directory;
  std::string extension;
  Program prog;
  CompileMode mode = CompileMode::kFast;
  bool loaded = false;

  std::map<std::string, Parsed, std::less<>> parsed;
  // Owns the templates that the entries point to through t, so it must live as long as they do.
  std::vector<std::unique_ptr<Compiled>> compiled;
  struct Entry {
    const Compiled* t = nullptr;
    Error err;  // cannot be rendered on its own
    // The size of the last page rendered from this template (inside its
    // layout, when it had one): the next render reserves that much, and a
    // little more, at once, so the buffer never grows page by page.
    mutable std::atomic<std::size_t> last_size{0};
  };
  std::map<std::string, Entry, std::less<>> entries;

  Error Walk(const fs::path& dir, const std::string& rel, const FuncNames& names) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Error(fmt::format("open {}: {}", dir.string(), ec.message()));
    std::vector<fs::directory_entry> list;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      list.push_back(*it);
    }
    if (ec) return Error(fmt::format("read {}: {}", dir.string(), ec.message()));
    // Directory iteration has no fixed order; sorting settles which of two definitions of a name
    // comes later and which error stops the walk.
    std::sort(list.begin(), list.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                return a.path().filename().string() < b.path().filename().string();
              });
    for (const auto& e : list) {
      std::string name = e.path().filename().string();
      std::string child = rel.empty() ? name : rel + "/" + name;
      std::error_code sec;
      // The type is that of the entry itself, so a symbolic link to a directory is not descended
      // into and a link cycle cannot trap the walk.
      if (e.symlink_status(sec).type() == fs::file_type::directory) {
        if (Error err = Walk(e.path(), child, names)) return err;
        continue;
      }
      if (child.size() <= extension.size() || !child.ends_with(extension)) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream buf;
      if (in) buf << in.rdbuf();
      // Tests the file and not buf: an empty file sets the fail bit of buf, yet is still parsed,
      // as an empty text.
      if (!in || in.bad()) {
        return Error(fmt::format("read {}: {}", e.path().string(), std::strerror(errno)));
      }
      std::string text = buf.str();
      // With ".html", "admin/tag_edit.html" becomes "admin/tag_edit".
      std::string tname = child.substr(0, child.size() - extension.size());
      auto r = ParseFile(text, tname, child, names, mode);
      if (!r) return r.error();
      for (Parsed& p : *r) {
        auto old = parsed.find(p.name);
        // A later definition replaces an earlier one, unless it is empty.
        if (old != parsed.end() && p.body.empty() && !old->second.body.empty()) continue;
        parsed.insert_or_assign(p.name, std::move(p));
      }
    }
    return {};
  }
};

Engine::Engine(std::string directory, std::string extension, CompileMode mode)
    : impl_(std::make_unique<Impl>()) {
  impl_->directory = std::move(directory);
  impl_->extension = std::move(extension);
  impl_->mode = mode;
}

Engine::~Engine() = default;

// The empty integer form also clears one left by an earlier registration of the name.
void Engine::AddFunc(std::string name, Func fn) { AddFunc(std::move(name), std::move(fn), {}); }

void Engine::AddFunc(std::string name, Func fn, IntTest fast) {
  if (impl_->loaded || name == "embed") return;
  if (fast.arity > Pipe::kMaxDirectArgs) fast = {};
  std::vector<UserFunc>& funcs = impl_->prog.funcs;
  auto it =
      std::find_if(funcs.begin(), funcs.end(), [&](const UserFunc& f) { return f.name == name; });
  if (it != funcs.end()) {
    it->fn = std::move(fn);
    it->fast = fast;
    return;
  }
  funcs.push_back(UserFunc{std::move(name), std::move(fn), fast});
}

Error Engine::Load() {
  Impl& m = *impl_;
  if (m.loaded) return {};
  // Set before the walk, so a failed load is final: a second call returns no error and AddFunc
  // stays closed.
  m.loaded = true;
  FuncNames names = BuiltinNames();
  for (std::size_t i = 0; i < m.prog.funcs.size(); ++i) {
    // The number encodes the position in funcs, so the third registered function gets
    // kBuiltinCount + 2; funcs must not be reordered afterwards.
    names[m.prog.funcs[i].name] = kBuiltinCount + static_cast<int>(i);
  }
  // A walk error does not end the load: what was parsed before it is still compiled, and this
  // error wins over later ones.
  Error first = m.Walk(m.directory, "", names);
  Compiler compiler(m.parsed, m.prog.funcs, m.mode);
  for (const auto& [name, p] : m.parsed) {
    Compiled* t = compiler.Get(name, EscapeContext{});
    // Built in place, because the atomic in Entry can be neither copied nor moved.
    Impl::Entry& e = m.entries.try_emplace(name).first->second;
    e.t = t;
    e.err = t->err;
    if (!e.err && t->end != EscapeContext{}) {
      e.err = Error(fmt::format("template: {}:{}: \"{}\" ends in {}, not in HTML text", p.file,
                                p.last_line, name, t->end.Describe()));
    }
    // A defined template may be meant for the inside of a tag or an
    // attribute; it is checked where it is called. Rendering it on its own
    // still fails.
    bool report = e.err && (p.is_file || t->err);
    if (report && !first) first = e.err;
  }
  // Moves only the owning pointers, so each t stored above stays valid after the compiler is gone.
  m.compiled = compiler.Take();
  return first;
}

Error Engine::Render(std::string& out, std::string_view name, const Value& data,
                     std::string_view layout) const {
  const Impl& m = *impl_;
  auto pit = m.entries.find(name);
  if (pit == m.entries.end()) {
    return Error(fmt::format("render: template {} does not exist", name));
  }
  const Impl::Entry* run = &pit->second;
  const Compiled* page = nullptr;
  if (!layout.empty()) {
    auto lit = m.entries.find(layout);
    if (lit == m.entries.end()) {
      return Error(fmt::format("render: layout {} does not exist", layout));
    }
    if (pit->second.err) return pit->second.err;
    page = pit->second.t;
    run = &lit->second;
  }
  if (run->err) return run->err;
  // The caller's text before this mark is kept on failure and left out of the measured size.
  const std::size_t mark = out.size();
  std::atomic<std::size_t>& last_size = pit->second.last_size;
  // Relaxed order is enough: the value is only a reservation hint, and no other data depends on
  // it.
  const std::size_t expected = last_size.load(std::memory_order_relaxed);
  // A last size of 8000 asks for 9000; the first render passes 0.
  Error err = Execute(m.prog, *run->t, data, page, out, expected + expected / 8);
  if (err) {
    out.resize(mark);
    return err;
  }
  const std::size_t size = out.size() - mark;
  if (size != expected) last_size.store(size, std::memory_order_relaxed);
  return {};
}

// True also for a template whose entry holds an error, so Render may still fail.
bool Engine::Has(std::string_view name) const { return impl_->entries.contains(name); }

}  // namespace platform::view
