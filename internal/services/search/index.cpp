// The index on disk: an article's document, the folder with its builds and
// swaps, the updates by fingerprint, and a query with its snippets.

#include "internal/services/search/index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <system_error>

#include "internal/services/search/terms.hpp"
#include "internal/services/search/text.hpp"

namespace quillmere::search {
namespace fs = std::filesystem;
using platform::Error;
using platform::Fail;

namespace {

constexpr Xapian::valueno kFingerprintSlot = 0;
// The publication time as stored, "YYYY-MM-DD HH:MM:SS": its text sorts as
// the times do.
constexpr Xapian::valueno kPublishSlot = 1;
// Positions left between the title, the tags, the preview and the text.
constexpr Xapian::termpos kFieldGap = 100;
// The bytes of text a snippet is chosen from, and about how long it is.
constexpr std::size_t kSnippetSource = 64 * 1024;
constexpr std::size_t kSnippetLength = 360;

// Matches a query counts one by one; beyond, their number is estimated.
constexpr std::size_t kExactMatches = 1000;

// Articles a build writes between two commits.
constexpr std::size_t kBuildStep = 1000;

constexpr std::string_view kCurrent = "current";
constexpr std::string_view kIndexPrefix = "index.";
constexpr std::string_view kBuildPrefix = "build.";

Error XapianFailure(std::string_view what, const Xapian::Error& e) {
  return Error(fmt::format("search: {}: {}", what, e.get_description()));
}

// The data of a document: length-prefixed fields.
void Put(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  out.append(s);
}

bool Take(std::string_view& in, std::string& s) {
  if (in.size() < 4) return false;
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k)
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])) << (8 * k);
  in.remove_prefix(4);
  if (in.size() < n) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// The snippet's source: the preview, then the text, cut at a character's
// start.
std::string SnippetSource(const Source& a, std::string_view plain) {
  std::string s = a.preview_text;
  if (!s.empty() && !plain.empty()) s += " — ";
  s.append(plain);
  if (s.size() > kSnippetSource) {
    std::size_t cut = kSnippetSource;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}

std::string Data(const Source& a, std::string_view snippet_source) {
  std::string d;
  Put(d, std::to_string(a.id));
  Put(d, a.url);
  Put(d, a.title);
  Put(d, a.publish_time);
  Put(d, std::to_string(a.tags.size()));
  for (const Tag& t : a.tags) {
    Put(d, t.name);
    Put(d, t.url);
  }
  Put(d, snippet_source);
  return d;
}

bool ReadData(std::string_view in, Hit& hit, std::string& snippet_source) {
  std::string id, n;
  if (!Take(in, id) || !Take(in, hit.url) || !Take(in, hit.title) || !Take(in, hit.publish_time) ||
      !Take(in, n)) {
    return false;
  }
  std::from_chars(id.data(), id.data() + id.size(), hit.id);
  std::size_t tags = 0;
  std::from_chars(n.data(), n.data() + n.size(), tags);
  for (std::size_t k = 0; k < tags; ++k) {
    Tag t;
    if (!Take(in, t.name) || !Take(in, t.url)) return false;
    hit.tags.push_back(std::move(t));
  }
  return Take(in, snippet_source);
}

// The number of an "index.N" folder name; 0 for any other name.
std::uint64_t IndexNumber(std::string_view name) {
  if (!name.starts_with(kIndexPrefix)) return 0;
  name.remove_prefix(kIndexPrefix.size());
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  return ec == std::errc() && p == name.data() + name.size() ? n : 0;
}

// Flushes a folder's entries (a rename in it) to the disk.
void SyncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string IdTerm(std::int64_t id) {
  // Appended, not "Q" + ...: GCC 12 warns falsely (-Wrestrict) on the sum.
  std::string term(1, 'Q');
  term += std::to_string(id);
  return term;
}

Xapian::Document MakeDocument(const Source& a) {
  Xapian::Document doc;
  Xapian::TermGenerator generator = Generator();
  generator.set_document(doc);
  generator.index_text(a.title, kTitleWeight);
  for (const Tag& t : a.tags) {
    generator.increase_termpos(kFieldGap);
    generator.index_text(t.name, kTagWeight);
  }
  generator.increase_termpos(kFieldGap);
  generator.index_text(a.preview_text);
  generator.increase_termpos(kFieldGap);
  const std::string plain = PlainText(a.text);
  generator.index_text(plain);
  doc.add_boolean_term(IdTerm(a.id));
  doc.add_value(kFingerprintSlot, a.fingerprint);
  doc.add_value(kPublishSlot, a.publish_time);
  doc.set_data(Data(a, SnippetSource(a, plain)));
  return doc;
}

fs::path Folder::Current() const {
  std::error_code ec;
  fs::path target = fs::read_symlink(root_ / kCurrent, ec);
  if (ec || target.empty()) return {};
  return target.is_absolute() ? target : root_ / target;
}

Error Folder::Tidy(const fs::path& keep) const {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return Error(fmt::format("search: {}: {}", root_.string(), ec.message()));
  const fs::path current = Current();
  for (const fs::directory_entry& e : fs::directory_iterator(root_, ec)) {
    const std::string name = e.path().filename().string();
    const bool build = name.starts_with(kBuildPrefix);
    const bool index = IndexNumber(name) != 0;
    // A link left by a swap that stopped before its rename.
    const bool link = name.starts_with(std::string(kCurrent) + ".");
    if (!build && !index && !link) continue;
    if (index && (e.path() == current || (!keep.empty() && e.path() == keep))) continue;
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
  if (ec) return Error(fmt::format("search: {}: {}", root_.string(), ec.message()));
  return Error();
}

platform::Result<fs::path> Folder::NewBuild() const {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return Fail(Error(fmt::format("search: {}: {}", root_.string(), ec.message())));
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path p = root_ / fmt::format("{}{}.{:08x}", kBuildPrefix, ::getpid(), rd());
    if (fs::create_directory(p, ec)) return p;
    if (ec) return Fail(Error(fmt::format("search: {}: {}", p.string(), ec.message())));
  }
  return Fail(Error("search: no free name for a build folder in " + root_.string()));
}

platform::Result<fs::path> Folder::Swap(const fs::path& built) const {
  std::uint64_t next = 1;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(root_, ec)) {
    next = std::max(next, IndexNumber(e.path().filename().string()) + 1);
  }
  if (ec) return Fail(Error(fmt::format("search: {}: {}", root_.string(), ec.message())));
  const std::string name = fmt::format("{}{}", kIndexPrefix, next);
  fs::rename(built, root_ / name, ec);
  if (ec) return Fail(Error(fmt::format("search: {}: {}", built.string(), ec.message())));
  const fs::path link = root_ / fmt::format("{}.{}", kCurrent, next);
  fs::remove(link, ec);
  fs::create_symlink(name, link, ec);
  if (!ec) fs::rename(link, root_ / kCurrent, ec);
  if (ec) return Fail(Error(fmt::format("search: {}: {}", link.string(), ec.message())));
  SyncFolder(root_);
  return root_ / name;
}

platform::Result<Builder> Builder::Begin(const Folder& folder) {
  auto path = folder.NewBuild();
  if (!path) return Fail(path.error());
  Builder b;
  b.folder_ = &folder;
  b.path_ = *path;
  try {
    b.db_ = std::make_unique<Xapian::WritableDatabase>(
        b.path_.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
  } catch (const Xapian::Error& e) {
    b.Abandon();
    return Fail(XapianFailure("build", e));
  }
  return b;
}

Error Builder::Add(const Source& article) {
  try {
    db_->replace_document(IdTerm(article.id), MakeDocument(article));
    // Committed in steps, so a build holds a bounded part of the index in
    // memory; none of it is seen before the swap.
    if (++added_ % kBuildStep == 0) db_->commit();
  } catch (const Xapian::Error& e) {
    return XapianFailure("build", e);
  }
  return Error();
}

platform::Result<fs::path> Builder::Finish() {
  try {
    db_->commit();
    db_->close();
    db_.reset();
  } catch (const Xapian::Error& e) {
    Abandon();
    return Fail(XapianFailure("build", e));
  }
  auto swapped = folder_->Swap(path_);
  if (!swapped) {
    Abandon();
    return Fail(swapped.error());
  }
  path_.clear();
  return swapped;
}

void Builder::Abandon() {
  try {
    if (db_) db_->close();
  } catch (const Xapian::Error&) {
  }
  db_.reset();
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
}

Builder::Builder(Builder&& o) noexcept
    : folder_(o.folder_), path_(std::move(o.path_)), db_(std::move(o.db_)), added_(o.added_) {
  o.path_.clear();
}

Builder& Builder::operator=(Builder&& o) noexcept {
  if (this != &o) {
    Abandon();
    folder_ = o.folder_;
    path_ = std::move(o.path_);
    o.path_.clear();
    db_ = std::move(o.db_);
    added_ = o.added_;
  }
  return *this;
}

Builder::~Builder() { Abandon(); }

platform::Result<std::map<std::int64_t, std::string>> Fingerprints(const fs::path& path) {
  std::map<std::int64_t, std::string> out;
  try {
    Xapian::Database db(path.string());
    for (auto t = db.allterms_begin("Q"); t != db.allterms_end("Q"); ++t) {
      const std::string term = *t;
      std::int64_t id = 0;
      std::from_chars(term.data() + 1, term.data() + term.size(), id);
      auto p = db.postlist_begin(term);
      if (p == db.postlist_end(term)) continue;
      out[id] = db.get_document(*p).get_value(kFingerprintSlot);
    }
  } catch (const Xapian::Error& e) {
    return Fail(XapianFailure("read", e));
  }
  return out;
}

Error Update(const fs::path& path, const std::vector<Source>& changed,
             const std::vector<std::int64_t>& removed) {
  try {
    Xapian::WritableDatabase db(path.string(), Xapian::DB_OPEN);
    for (const Source& a : changed) db.replace_document(IdTerm(a.id), MakeDocument(a));
    for (std::int64_t id : removed) db.delete_document(IdTerm(id));
    db.commit();
    db.close();
  } catch (const Xapian::Error& e) {
    return XapianFailure("update", e);
  }
  return Error();
}

platform::Result<Results> Run(const Xapian::Database& db, const ReaderQuery& q, std::size_t first,
                              std::size_t count, double time_limit, const Xapian::Stem& stemmer,
                              const std::string& due_by) {
  Results out;
  try {
    Xapian::Enquire enquire(db);
    Xapian::Query query = ToXapian(q);
    if (!due_by.empty()) {
      query = Xapian::Query(Xapian::Query::OP_FILTER, query,
                            Xapian::Query(Xapian::Query::OP_VALUE_LE, kPublishSlot, due_by));
    }
    enquire.set_query(query);
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    enquire.set_time_limit(time_limit);
    // Matches are counted exactly up to kExactMatches (so are the pages
    // that far), estimated beyond: counting every one of many thousands
    // costs more than ranking the best.
    const auto check = static_cast<Xapian::doccount>(std::max(first + count, kExactMatches));
    Xapian::MSet mset = enquire.get_mset(static_cast<Xapian::doccount>(first),
                                         static_cast<Xapian::doccount>(count), check);
    out.total = mset.get_matches_estimated();
    out.at_least = mset.get_matches_lower_bound();
    out.exact = out.at_least == mset.get_matches_upper_bound();
    for (auto m = mset.begin(); m != mset.end(); ++m) {
      Hit hit;
      std::string source;
      if (!ReadData(m.get_document().get_data(), hit, source)) continue;
      // Without the background model: it looks every word of the text up
      // in the index, several times the cost of the query itself.
      hit.snippet = mset.snippet(source, kSnippetLength, stemmer, 0, "<mark>", "</mark>", "…");
      out.hits.push_back(std::move(hit));
    }
  } catch (const Xapian::Error& e) {
    return Fail(XapianFailure("query", e));
  }
  return out;
}

}  // namespace quillmere::search
