// The Atom feed, the sitemap and robots.txt, written from records already
// read.

#include "internal/services/feed/feed.hpp"

#include <pugixml.hpp>

#include "internal/site/site.hpp"
#include "platform/core/text.hpp"

namespace quillmere::feed {
namespace {

using platform::Error;
using platform::Fail;

using site::ArticleURL;
using site::kSiteTitle;
using site::Rfc3339;
using site::TagURL;

// Builds the Atom feed and the sitemap as pugixml trees in memory, then turns each finished tree
// into a UTF-8 string through Save. Element text passes through AddText and so through XmlText,
// which removes what XML cannot hold; pugixml escapes the markup characters on saving. The first
// time that Rfc3339 cannot convert ends the build with that error, so a caller gets a whole
// document or none. BuildRobots only joins strings.
constexpr std::string_view kSiteSubtitle = "заметки о программировании";

class StringWriter final : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  // pugixml may deliver the output in several chunks, so each call appends; assigning would keep
  // only the last one.
  void write(const void* data, std::size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }

 private:
  std::string& out_;
};

std::string Save(pugi::xml_document& doc) {
  // The tree already has its root element and a declaration must come first, hence the prepend.
  // With this node present pugixml does not write a default declaration of its own.
  pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  std::string out;
  StringWriter writer(out);
  doc.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out;
}

// A child element holding `text` (made safe for XML first).
pugi::xml_node AddText(pugi::xml_node parent, const char* name, std::string_view text) {
  pugi::xml_node node = parent.append_child(name);
  // XmlText also drops NUL characters, so c_str() carries the whole text; otherwise the value
  // would end at the first NUL.
  node.append_child(pugi::node_pcdata).set_value(XmlText(text).c_str());
  return node;
}

void AddLink(pugi::xml_node parent, const char* rel, const char* type, const std::string& href) {
  pugi::xml_node link = parent.append_child("link");
  link.append_attribute("rel") = rel;
  link.append_attribute("type") = type;
  link.append_attribute("href") = href.c_str();
}

// The time of the article's last change, its publication time when none is
// known.
std::string_view ChangedAt(const LastChanges* changes, std::int64_t id,
                           std::string_view published) {
  if (!changes) return published;
  auto it = changes->find(id);
  // The returned view borrows from the map or from the caller's `published`, so both must outlive
  // its use.
  return it == changes->end() ? published : std::string_view(it->second);
}

}  // namespace

platform::Result<std::string> BuildAtom(std::string_view site,
                                        const std::vector<models::Article>& articles,
                                        const LastChanges* changes) {
  pugi::xml_document doc;
  pugi::xml_node feed = doc.append_child("feed");
  feed.append_attribute("xmlns") = "http://www.w3.org/2005/Atom";
  feed.append_attribute("xml:lang") = "ru";
  const std::string home = std::string(site) + "/";
  AddText(feed, "id", home);
  AddText(feed, "title", kSiteTitle);
  AddText(feed, "subtitle", kSiteSubtitle);
  AddLink(feed, "self", "application/atom+xml", std::string(site) + "/feed.xml");
  AddLink(feed, "alternate", "text/html", home);
  // Created here to stand ahead of the entries, but filled only after the loop, when the newest
  // change is known.
  pugi::xml_node updated = feed.append_child("updated");
  AddText(feed.append_child("author"), "name", kSiteTitle);

  // A feed without entries still needs a time; the epoch says "never".
  std::string newest = "1970-01-01T00:00:00Z";
  for (std::size_t i = 0; i < articles.size(); ++i) {
    const models::Article& a = articles[i];
    auto published = Rfc3339(a.PublishTime);
    if (!published) return Fail(published.error());
    // The last change, where the store keeps one (the editor's).
    auto changed = Rfc3339(ChangedAt(changes, a.ID, a.PublishTime));
    if (!changed) return Fail(changed.error());
    // The times are compared as strings, which follows time order only while Rfc3339 gives them
    // one layout and offset. The first article replaces the epoch whatever its time, so even a
    // date before 1970 counts.
    if (i == 0 || *changed > newest) newest = *changed;
    const std::string url = ArticleURL(site, a.URL);
    pugi::xml_node entry = feed.append_child("entry");
    AddText(entry, "id", url);
    AddText(entry, "title", a.Title);
    AddLink(entry, "alternate", "text/html", url);
    AddText(entry, "published", *published);
    AddText(entry, "updated", *changed);
    if (a.PreviewText.Valid && !a.PreviewText.String.empty()) {
      AddText(entry, "summary", a.PreviewText.String);
    }
    // The article's HTML travels as escaped text, and the type "html" tells feed readers to
    // unescape and render it.
    AddText(entry, "content", a.Text).append_attribute("type") = "html";
  }
  updated.append_child(pugi::node_pcdata).set_value(newest.c_str());
  return Save(doc);
}

platform::Result<std::string> BuildSitemap(std::string_view site,
                                           const std::vector<models::Tag>& tags,
                                           const std::vector<models::ArticlePreview>& articles,
                                           const LastChanges* changes) {
  pugi::xml_document doc;
  pugi::xml_node set = doc.append_child("urlset");
  set.append_attribute("xmlns") = "http://www.sitemaps.org/schemas/sitemap/0.9";
  AddText(set.append_child("url"), "loc", std::string(site) + "/");
  for (const models::Tag& t : tags) AddText(set.append_child("url"), "loc", TagURL(site, t.URL));
  for (const models::ArticlePreview& a : articles) {
    auto changed = Rfc3339(ChangedAt(changes, a.ID, a.PublishTime));
    if (!changed) return Fail(changed.error());
    pugi::xml_node url = set.append_child("url");
    AddText(url, "loc", ArticleURL(site, a.URL));
    // The first ten characters are the date: "2026-03-05T14:30:00Z" gives "2026-03-05".
    AddText(url, "lastmod", std::string_view(*changed).substr(0, 10));
  }
  return Save(doc);
}

std::string BuildRobots(std::string_view site) {
  std::string out = "User-agent: *\nDisallow: /admin\n\nSitemap: ";
  out += site;
  out += "/sitemap.xml\n";
  return out;
}

std::string XmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    platform::text::Utf8Char ch = platform::text::DecodeUtf8(s, i);
    // Malformed input must also advance by at least one byte, or the loop would not end.
    i += ch.size;
    const char32_t c = ch.cp;
    // A vertical tab (0x0B) is dropped, while a tab (0x09) and U+FFFD are kept.
    const bool allowed =
        c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
    if (allowed) platform::text::AppendUtf8(out, c);
  }
  return out;
}

}  // namespace quillmere::feed
