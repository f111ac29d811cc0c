// The stemmer and the term generator every word of the index and of a
// query goes through.

#include "internal/services/search/terms.hpp"

#include <map>
#include <unordered_map>

namespace quillmere::search {
namespace {

// Turns words into stems, and text into the stemmed terms that indexing and queries compare.
// Generator hands Xapian the plain stemmer, and TermsOf runs a text through such a generator and
// reads the terms back. Caching wraps the same stemmer with a memory of past words, so both give
// equal stems for equal words and differ only in cost and in the state they keep.
class RussianAndEnglish final : public Xapian::StemImplementation {
 public:
  std::string operator()(const std::string& word) override {
    std::string folded;
    folded.reserve(word.size());
    bool cyrillic = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const auto b = static_cast<unsigned char>(word[i]);
      // U+0400..U+04FF are two bytes led by 0xD0..0xD3.
      if (b >= 0xD0 && b <= 0xD3 && i + 1 < word.size()) {
        cyrillic = true;
        const auto n = static_cast<unsigned char>(word[i + 1]);
        // The other letters pass through byte by byte. A continuation byte lies in 0x80..0xBF, so
        // the next turn of the loop can't take it for a lead byte.
        if ((b == 0xD1 && n == 0x91) || (b == 0xD0 && n == 0x81)) {
          folded += "\xD0\xB5";  // ё, Ё -> е
          ++i;
          continue;
        }
      }
      folded.push_back(word[i]);
    }
    // One Cyrillic letter sends the whole word to the Russian stemmer, Latin letters included.
    return cyrillic ? russian_(folded) : english_(folded);
  }
  std::string get_description() const override { return "russian+english"; }

 private:
  Xapian::Stem russian_{"russian"};
  Xapian::Stem english_{"english"};
};

// Keyed by the word as it arrives, before folding, so "ёлка" and "елка" take two entries with one
// stem. A miss writes to the map without a lock.
class Caching final : public Xapian::StemImplementation {
 public:
  std::string operator()(const std::string& word) override {
    auto it = known_.find(word);
    if (it != known_.end()) return it->second;
    // Emptying the whole map before the insert bounds memory without tracking the age of entries.
    if (known_.size() >= kMaxKnown) known_.clear();
    std::string stem = stem_(word);
    known_.emplace(word, stem);
    return stem;
  }
  std::string get_description() const override { return "russian+english, cached"; }

 private:
  static constexpr std::size_t kMaxKnown = 200000;
  RussianAndEnglish stem_;
  std::unordered_map<std::string, std::string> known_;
};

}  // namespace

Xapian::Stem Stemmer() { return Xapian::Stem(new RussianAndEnglish()); }

// Xapian counts references to the implementation and deletes it with its last Stem; copies of one
// Stem therefore share one map.
Xapian::Stem CachingStemmer() { return Xapian::Stem(new Caching()); }

Xapian::TermGenerator Generator() {
  Xapian::TermGenerator generator;
  generator.set_stemmer(Stemmer());
  generator.set_stemming_strategy(Xapian::TermGenerator::STEM_ALL_Z);
  return generator;
}

std::vector<std::string> TermsOf(std::string_view text) {
  Xapian::TermGenerator generator = Generator();
  Xapian::Document doc;
  generator.set_document(doc);
  generator.index_text(std::string(text));
  // Xapian lists terms in byte order, each with its positions; keying by position restores the
  // order of the words. "b a b" lists Za at 2 and Zb at 1 and 3, and comes out as Zb, Za, Zb.
  std::map<Xapian::termpos, std::string> by_position;
  for (auto t = doc.termlist_begin(); t != doc.termlist_end(); ++t) {
    for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) {
      by_position[*p] = *t;
    }
  }
  std::vector<std::string> terms;
  terms.reserve(by_position.size());
  for (auto& [pos, term] : by_position) terms.push_back(std::move(term));
  return terms;
}

}  // namespace quillmere::search
