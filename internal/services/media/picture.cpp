/*
 * Turns an image address into the HTML that shows it, using a small text file of sizes kept beside
 * the image. Pictures::Markup asks Find for the sizes; Find answers from memory or reads and
 * parses the file, and PictureMarkup writes either a picture element with WebP copies or a plain
 * img. FormatSizes and ParseSizes are two sides of one line format and must change together. Find
 * remembers misses too, so a sizes file has to be in place before its address is first looked up.
 */
#include "internal/services/media/picture.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "internal/services/media/media.hpp"
#include "platform/view/value.hpp"

namespace quillmere::media {

namespace {

using platform::view::KeptEscape;
using namespace std::string_view_literals;

constexpr std::string_view kPrefix = "/media/";
constexpr std::size_t kMaxAnswers = 100'000;
// A sizes file is a few lines; anything longer is no sizes file.
constexpr std::size_t kMaxSizesFile = 4096;

// The `sizes` attribute of each slot, from the site's style sheet: the
// article's column is 40rem wide, the page's side padding 1rem on a phone
// and 1.25rem beyond; the cards stand one to a row up to 640px, two up to
// 960px and three in the 72rem frame beyond.
std::string_view SizesAttribute(Slot slot) {
  switch (slot) {
    case Slot::kCard:
      return "(max-width: 640px) calc(100vw - 2rem), (max-width: 960px) calc(50vw - 2.5rem), "
             "23rem";
    case Slot::kArticle:
      break;
  }
  // The browser takes the first condition that matches, so the narrow ones come first. 42.5rem is
  // the 40rem column plus two paddings of 1.25rem: from there down the column shrinks with the
  // window.
  return "(max-width: 640px) calc(100vw - 2rem), (max-width: 42.5rem) calc(100vw - 2.5rem), 40rem";
}

// `text` in `form`, byte for byte as the template engine writes it there.
void AppendEscaped(std::string& out, std::string_view text, KeptEscape::Form form) {
  KeptEscape kept(text, form);
  std::string_view escaped;
  if (kept.Get(form, text, escaped)) {
    out.append(escaped);
  } else {
    out.append(text);
  }
}

// Takes a whole field holding a positive int: "1x" leaves a rest, "" and "+5" do not parse, "0"
// and "-5" fail the last test, and a number too large for int is an error. On failure out may
// already be changed.
bool ParseInt(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

// Cuts the first field off line: "480 320 /media/x" returns "480" and leaves "320 /media/x".
// Without a space the whole rest is returned and line becomes empty.
std::string_view NextField(std::string_view& line) {
  std::size_t space = line.find(' ');
  std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return field;
}

bool IsStoredAddress(std::string_view address) {
  return address.starts_with(kPrefix) && IsMediaName(address.substr(kPrefix.size()));
}

void AppendSized(std::string& out, std::string_view kind, const Sized& s) {
  out.append(kind);
  out.push_back(' ');
  out.append(std::to_string(s.width));
  out.push_back(' ');
  out.append(std::to_string(s.height));
  out.push_back(' ');
  out.append(s.address);
  out.push_back('\n');
}

}  // namespace

std::string FormatSizes(const Sizes& sizes) {
  std::string out;
  AppendSized(out, "original", sizes.original);
  for (const Sized& s : sizes.webp) AppendSized(out, "webp", s);
  AppendSized(out, "preview", sizes.preview);
  return out;
}

// Lines may come in any order, but a second original or preview falls through to the final
// refusal. The copies keep the order of the file, which becomes the order of the srcset.
std::optional<Sizes> ParseSizes(std::string_view text) {
  Sizes sizes;
  bool original = false, preview = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // every line ends
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::string_view kind = NextField(line);
    Sized s;
    if (!ParseInt(NextField(line), s.width) || !ParseInt(NextField(line), s.height)) {
      return std::nullopt;
    }
    s.address = std::string(NextField(line));
    if (!line.empty() || !IsStoredAddress(s.address)) return std::nullopt;
    if (kind == "original" && !original) {
      sizes.original = std::move(s);
      original = true;
    } else if (kind == "webp" && s.address.ends_with(".webp")) {
      sizes.webp.push_back(std::move(s));
    } else if (kind == "preview" && !preview && s.address.ends_with(".jpg")) {
      sizes.preview = std::move(s);
      preview = true;
    } else {
      return std::nullopt;
    }
  }
  if (!original || !preview || sizes.webp.empty()) return std::nullopt;
  return sizes;
}

// For "ab.jpg" this gives ".ab.jpg.sizes" in dir. The name is not checked here; Find passes only
// names that IsMediaName accepted.
std::filesystem::path SizesPath(const std::filesystem::path& dir, std::string_view name) {
  std::string file = ".";
  file.append(name);
  file.append(".sizes");
  return dir / file;
}

std::string PictureMarkup(const Sizes* sizes, std::string_view address, std::string_view alt,
                          bool lazy, Slot slot) {
  std::string out;
  if (!sizes) {
    out.append("<img src=\"");
    AppendEscaped(out, address, KeptEscape::kUrlStart);
    out.append("\" alt=\"");
    AppendEscaped(out, alt, KeptEscape::kHtml);
    out.append(lazy ? "\" loading=\"lazy\">" : "\">");
    return out;
  }
  out.reserve(512);
  out.append("<picture><source type=\"image/webp\" srcset=\"");
  for (std::size_t i = 0; i < sizes->webp.size(); ++i) {
    if (i) out.append(", ");
    out.append(sizes->webp[i].address);  // names of hex digits: nothing to escape
    out.push_back(' ');
    out.append(std::to_string(sizes->webp[i].width));
    out.push_back('w');
  }
  out.append("\" sizes=\"");
  out.append(SizesAttribute(slot));
  out.append("\"><img src=\"");
  out.append(sizes->original.address);
  out.append("\" width=\"");
  out.append(std::to_string(sizes->original.width));
  out.append("\" height=\"");
  out.append(std::to_string(sizes->original.height));
  out.append("\" alt=\"");
  AppendEscaped(out, alt, KeptEscape::kHtml);
  out.append(lazy ? "\" loading=\"lazy\"" : "\"");
  out.append(" decoding=\"async\"></picture>");
  return out;
}

// A null pointer in the map is an answer as well: this address has no sizes.
struct Pictures::Memo {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const Sizes>> answers;
};

Pictures::Pictures(std::filesystem::path dir) : dir_(std::move(dir)), memo_(new Memo) {}

// Defined here, where Memo is complete, because the unique_ptr must be able to delete it.
Pictures::~Pictures() = default;

std::shared_ptr<const Sizes> Pictures::Find(std::string_view address) const {
  if (!IsStoredAddress(address)) return nullptr;
  {
    std::shared_lock lock(memo_->mu);
    auto it = memo_->answers.find(std::string(address));
    if (it != memo_->answers.end()) return it->second;
  }
  // The file is read with no lock held, so a slow disk does not block other lookups. Two threads
  // may read the same file; emplace then keeps the first answer.
  std::shared_ptr<const Sizes> found;
  std::ifstream in(SizesPath(dir_, address.substr(kPrefix.size())), std::ios::binary);
  if (in) {
    std::string text;
    // Asks for one byte more than the limit: 4097 bytes read mean the file is too long, without
    // reading the rest.
    text.resize(kMaxSizesFile + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() <= kMaxSizesFile) {
      if (auto parsed = ParseSizes(text); parsed && parsed->original.address == address) {
        found = std::make_shared<const Sizes>(std::move(*parsed));
      }
    }
  }
  std::unique_lock lock(memo_->mu);
  // Callers still holding a cleared answer keep it alive through their shared_ptr.
  if (memo_->answers.size() >= kMaxAnswers) memo_->answers.clear();
  memo_->answers.emplace(std::string(address), found);
  return found;
}

const Pictures& SharedPictures(const std::filesystem::path& dir) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<Pictures>> all;
  std::lock_guard lock(mu);
  // The map owns each Pictures through a pointer and never erases one, so returned references
  // survive a rehash. The key is the path as written: "media" and "./media" get separate entries.
  std::unique_ptr<Pictures>& p = all[dir.string()];
  if (!p) p = std::make_unique<Pictures>(dir);
  return *p;
}

std::string Pictures::Markup(std::string_view address, std::string_view alt, bool lazy,
                             Slot slot) const {
  std::shared_ptr<const Sizes> sizes = Find(address);
  return PictureMarkup(sizes.get(), address, alt, lazy, slot);
}

}  // namespace quillmere::media
