/*
 * Checks the three documents and the character filter. Atom and sitemap output is parsed again
 * with pugixml and read through the tree, so those checks depend on content and not on layout; a
 * few look at the raw text, where escaping itself matters. MakeArticle supplies the records for
 * the feed.
 */
#include "internal/services/feed/feed.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace quillmere::feed {
namespace {

models::Article MakeArticle(std::string url, std::string title, std::string time) {
  models::Article a;
  a.URL = std::move(url);
  a.Title = std::move(title);
  a.PublishTime = std::move(time);
  // The entity gets escaped once more in the feed, and parsing has to give back exactly this text.
  a.Text = "<p>Текст &amp; код</p>";
  a.IsActive = true;
  return a;
}

pugi::xml_document Parse(const std::string& xml) {
  // Nodes taken from a document are handles into it, so callers keep the returned document in a
  // variable while they use them.
  pugi::xml_document doc;
  pugi::xml_parse_result ok = doc.load_string(xml.c_str());
  EXPECT_TRUE(ok) << ok.description() << "\n" << xml;
  return doc;
}

TEST(FeedTest, XmlTextDropsWhatXmlForbids) {
  // The literal is split because a hex escape takes in the hex digits that follow: `\x01b` would
  // be one character, 0x1B.
  EXPECT_EQ(XmlText("a\x01"
                    "b\x1F"
                    "c\td\ne\rf"),
            "abc\td\ne\rf");
  EXPECT_EQ(XmlText("ж\xEF\xBF\xBE"
                    "x\xEF\xBF\xBF"),
            "жx");  // U+FFFE, U+FFFF
  EXPECT_EQ(XmlText("\xFF"
                    "ok"),
            "\xEF\xBF\xBD"
            "ok");  // malformed byte
  // Ampersand and angle brackets pass unchanged, as escaping is left to pugixml.
  EXPECT_EQ(XmlText("Привет, 𝄞 & <b>"), "Привет, 𝄞 & <b>");
}

TEST(FeedTest, AtomCarriesEntriesInOrderWithTheirFields) {
  std::vector<models::Article> articles = {
      MakeArticle("new", "Новая <статья>", "2025-11-18 09:00:00"),
      MakeArticle("old", "Старая\x02 статья", "2021-03-05 14:30:00"),
  };
  articles[0].PreviewText = {"Кратко", true};
  // The false flag makes this preview null, and its entry must have no summary element at all.
  articles[1].PreviewText = {"", false};
  auto xml = BuildAtom("https://s.ru", articles);
  ASSERT_TRUE(xml) << xml.error().Text();
  pugi::xml_document doc = Parse(*xml);
  pugi::xml_node feed = doc.child("feed");
  EXPECT_STREQ(feed.attribute("xmlns").value(), "http://www.w3.org/2005/Atom");
  EXPECT_STREQ(feed.child_value("id"), "https://s.ru/");
  EXPECT_STREQ(feed.child_value("title"), "Квернолист");
  EXPECT_STREQ(feed.child_value("updated"), "2025-11-18T09:00:00Z");
  EXPECT_STREQ(feed.find_child_by_attribute("link", "rel", "self").attribute("href").value(),
               "https://s.ru/feed.xml");
  std::vector<pugi::xml_node> entries;
  for (pugi::xml_node e : feed.children("entry")) entries.push_back(e);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].child_value("id"), "https://s.ru/article/new");
  EXPECT_STREQ(entries[0].child_value("title"), "Новая <статья>");
  EXPECT_STREQ(entries[0].child_value("published"), "2025-11-18T09:00:00Z");
  EXPECT_STREQ(entries[0].child_value("summary"), "Кратко");
  EXPECT_STREQ(entries[0].child("content").attribute("type").value(), "html");
  EXPECT_STREQ(entries[0].child_value("content"), "<p>Текст &amp; код</p>");
  // The 0x02 byte of the second title has been dropped.
  EXPECT_STREQ(entries[1].child_value("title"), "Старая статья");
  EXPECT_TRUE(entries[1].child("summary").empty());
}

TEST(FeedTest, AnUnreadableDateFailsTheFeed) {
  // 2021 is not a leap year, so 29 February does not exist; the message has to quote the time as
  // stored.
  auto xml = BuildAtom("https://s.ru", {MakeArticle("x", "X", "2021-02-29 10:00:00")});
  ASSERT_FALSE(xml);
  EXPECT_NE(xml.error().Text().find("2021-02-29 10:00:00"), std::string::npos);
}

TEST(FeedTest, EmptyFeedIsStillValid) {
  auto xml = BuildAtom("https://s.ru", {});
  ASSERT_TRUE(xml);
  pugi::xml_document doc = Parse(*xml);
  // Without articles the loop never runs and the starting time stays.
  EXPECT_STREQ(doc.child("feed").child_value("updated"), "1970-01-01T00:00:00Z");
}

TEST(FeedTest, SitemapListsMainTagAndArticlePages) {
  models::Tag tag;
  tag.URL = "cpp";
  models::ArticlePreview a;
  a.URL = "a&b";
  a.PublishTime = "2021-03-05 14:30:00";
  auto xml = BuildSitemap("https://s.ru", {tag}, {a});
  ASSERT_TRUE(xml) << xml.error().Text();
  pugi::xml_document doc = Parse(*xml);
  std::vector<std::string> locs;
  for (pugi::xml_node u : doc.child("urlset").children("url")) locs.push_back(u.child_value("loc"));
  EXPECT_EQ(locs, (std::vector<std::string>{"https://s.ru/", "https://s.ru/tag/cpp",
                                            "https://s.ru/article/a&b"}));
  // Parsing turned the escaped ampersand back, so the check above cannot show it; this one looks
  // at the raw XML.
  EXPECT_NE(xml->find("<loc>https://s.ru/article/a&amp;b</loc>"), std::string::npos);
  EXPECT_NE(xml->find("<lastmod>2021-03-05</lastmod>"), std::string::npos);
}

TEST(FeedTest, RobotsKeepsCrawlersOutOfTheAdministrationArea) {
  EXPECT_EQ(BuildRobots("https://s.ru"),
            "User-agent: *\nDisallow: /admin\n\nSitemap: https://s.ru/sitemap.xml\n");
}

}  // namespace
}  // namespace quillmere::feed
