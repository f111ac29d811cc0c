#pragma once

// The search index on disk: what one article puts into it, the folder that
// holds it, and a query run on it. Everything here blocks (Xapian does) and
// is called off the event loops; nothing throws: Xapian's exceptions come
// back as errors.
//
// The folder (SEARCH_DIR) holds the index folders "index.N", the link
// "current" naming the one in use, and while a build runs its "build.*"
// folder. A build writes a whole new index into its own folder and only
// then makes it current, by renaming a new link over "current" (one atomic
// step): a build that fails or is killed half-way leaves the index before it
// current and complete, and its folder is removed by the next Tidy.

#include <xapian.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/services/search/query.hpp"
#include "internal/services/search/terms.hpp"
#include "platform/core/result.hpp"

namespace quillmere::search {

struct Tag {
  std::string name;
  std::string url;
};

// An article as the store shows it to readers, with what the index keeps.
struct Source {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string publish_time;  // "YYYY-MM-DD HH:MM:SS"
  std::string preview_text;
  std::string text;  // HTML
  std::vector<Tag> tags;
  // Changes whenever anything above does (the store computes it); an update
  // rewrites the articles whose fingerprint differs from the indexed one.
  std::string fingerprint;
};

// How much more a word of the title weighs than one of the text, and a tag.
inline constexpr Xapian::termcount kTitleWeight = 5;
inline constexpr Xapian::termcount kTagWeight = 2;

// The document of one article: its title, tag names, preview and text
// without markup as terms (each its own run of positions, so no phrase
// spans two of them), its ID as the unique term, its fingerprint as value 0,
// and what a result shows as its data.
Xapian::Document MakeDocument(const Source& article);

// The unique term of an article's document.
std::string IdTerm(std::int64_t id);

class Folder {
 public:
  explicit Folder(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& Root() const { return root_; }

  // The index folder "current" names; empty when there is none.
  std::filesystem::path Current() const;

  // Creates the root when missing, and removes what no reader can still
  // use: the folders of builds that never finished and every index folder
  // but the current one and `keep`. Only the process that builds calls it.
  platform::Error Tidy(const std::filesystem::path& keep = {}) const;

  // A new empty folder for a build.
  platform::Result<std::filesystem::path> NewBuild() const;

  // Makes the finished build in `built` the current index: renamed to the
  // next "index.N", then named by "current" in one step. Returns the new
  // index folder.
  platform::Result<std::filesystem::path> Swap(const std::filesystem::path& built) const;

 private:
  std::filesystem::path root_;
};

// Writes a whole index into a build folder of its own.
class Builder {
 public:
  static platform::Result<Builder> Begin(const Folder& folder);
  platform::Error Add(const Source& article);
  // Commits, closes and swaps the new index in; its folder.
  platform::Result<std::filesystem::path> Finish();
  // Drops the unfinished build (also what a destructor without Finish does).
  void Abandon();

  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

 private:
  Builder() = default;
  const Folder* folder_ = nullptr;
  std::filesystem::path path_;
  std::unique_ptr<Xapian::WritableDatabase> db_;
  std::size_t added_ = 0;
};

// The fingerprints of the articles in the index at `path`, by ID.
platform::Result<std::map<std::int64_t, std::string>> Fingerprints(
    const std::filesystem::path& path);

// Rewrites `changed` and removes `removed` from the index at `path`, in one
// commit.
platform::Error Update(const std::filesystem::path& path, const std::vector<Source>& changed,
                       const std::vector<std::int64_t>& removed);

// One result of a query: what the results page shows.
struct Hit {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string publish_time;
  std::vector<Tag> tags;
  // HTML: the words around the best matches, escaped, the matched words in
  // <mark>.
  std::string snippet;
};

struct Results {
  // How many articles the query matches: counted when `exact`, else
  // estimated, and at least `at_least` (a thousand and more).
  std::size_t total = 0;
  std::size_t at_least = 0;
  bool exact = true;
  std::vector<Hit> hits;  // those from `first`, at most `count`
};

// Runs `q` on `db`, ranked by BM25, best first. Matching stops
// after `time_limit` seconds and answers with what it has ranked by then.
// The snippets stem their words with `stemmer` (Stemmer, or a
// CachingStemmer of the calling thread's own). With `due_by` (a time as the
// store writes them) only articles published by then are results, counted
// and paged.
platform::Result<Results> Run(const Xapian::Database& db, const ReaderQuery& q, std::size_t first,
                              std::size_t count, double time_limit,
                              const Xapian::Stem& stemmer = Stemmer(),
                              const std::string& due_by = {});

}  // namespace quillmere::search
