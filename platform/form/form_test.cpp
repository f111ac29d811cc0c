/*
 * Feeds literal and generated bodies to Bind and BindForm and compares the resulting Sample, or
 * the error, with what the case expects. The tables of url-encoded, multipart, JSON and XML bodies
 * go through RunCases, which starts each case from a fresh Sample. Tests of content types, error
 * texts, the sink and size limits call the binder directly. Some of those reuse one Sample over
 * several binds, which works because a failed bind leaves it alone; after a successful one the new
 * values stay, so a later comparison with Sample{} needs a reset first.
 */
#include "platform/form/form.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace platform::form {
namespace {

// A record of every kind, described the way callers describe theirs; Extra
// is left out of the description, so nothing binds it.
struct Sample {
  std::int64_t ID = 0;
  // The two texts start out non-empty so that a case can tell a field the body did not name ("old
  // tag") from one it set to the empty text ("").
  std::string Tag = "old tag";
  std::string URL = "old-url";
  bool IsActive = false;
  // Takes part in the defaulted operator==, so a bind that touched it would fail the comparison
  // even though PrintTo does not show it.
  std::map<std::int64_t, bool> Extra;

  // The description and its field table are static, so the returned reference stays valid after
  // the call.
  static const fields::Description<Sample>& Describe() {
    using F = fields::Field<Sample>;
    // ID has an empty form name, so form bodies reach it by its declared name, as in "id=12".
    // IsActive differs between the body kinds: a form says is_active, while JSON and XML match the
    // declared name, as in "isactive".
    static constexpr F kFields[] = {
        F("ID", "", "", &Sample::ID),
        F("Tag", "tag", "required", &Sample::Tag),
        F("URL", "url", "required", &Sample::URL),
        F("IsActive", "is_active", "required", &Sample::IsActive),
    };
    static constexpr fields::Description<Sample> kDescription{"Sample", kFields};
    return kDescription;
  }

  friend bool operator==(const Sample&, const Sample&) = default;
  // Found by GoogleTest through argument-dependent lookup and used to print a Sample when a
  // comparison fails.
  friend void PrintTo(const Sample& s, std::ostream* os) {
    *os << "{ID " << s.ID << ", Tag \"" << s.Tag << "\", URL \"" << s.URL << "\", IsActive "
        << s.IsActive << "}";
  }
};

// Builds the expected record. Callers pass old.Tag and old.URL for texts the body should leave
// alone; Extra stays empty because nothing binds it.
Sample With(std::int64_t id, std::string tag, std::string url, bool active) {
  Sample s;
  s.ID = id;
  s.Tag = std::move(tag);
  s.URL = std::move(url);
  s.IsActive = active;
  return s;
}

constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";
constexpr std::string_view kJSON = "application/json";

struct Case {
  std::string body;
  Sample want;  // ignored when the bind must fail
  // Defaults to success, so a two-element entry is a body that must bind, and {body, {}, false} is
  // one that must fail.
  bool ok = true;
};

// Binds each body to a new Sample, so no case sees the values of the one before, and puts the body
// into each failure message to identify the row.
void RunCases(std::string_view content_type, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Sample s;
    Error err = Bind(content_type, c.body, s);
    if (c.ok) {
      EXPECT_FALSE(err) << c.body << ": " << err.Text();
      EXPECT_EQ(s, c.want) << c.body;
    } else {
      EXPECT_TRUE(err) << c.body;
      // The content type was accepted, so a bad body has to give a plain error; the status error
      // 422 is kept for content types the binder does not take.
      EXPECT_FALSE(err.IsStatus()) << c.body;
      // Bind fills a copy and assigns it back only on success, so even fields that were read
      // before the bad one must still hold their defaults.
      EXPECT_EQ(s, Sample{}) << "a failed bind changed the record: " << c.body;
    }
  }
}

TEST(Bind, URLEncodedFields) {
  const Sample old;
  // Values are decoded before they are parsed: "Id=%2B12" becomes "+12" and gives 12, while
  // "id=+12" becomes " 12" and fails on the blank. Conversion sees just the last of repeated
  // names, so "id=x&id=3" binds 3 but "id=1&id=z" fails. An unknown name may carry invalid UTF-8,
  // yet a malformed escape fails the body wherever it stands. The expected value for "tag=%00" is
  // built with a length of 1, since a plain "\0" literal would convert to an empty string.
  RunCases(kURLEncoded,
           {
               {"tag=Sorting&url=sorting", With(0, "Sorting", "sorting", false)},
               {"TAG=Sorting", With(0, "Sorting", old.URL, false)},
               {"Url=x&uRl=y", With(0, old.Tag, "y", false)},  // the last value counts
               {"url=", With(0, old.Tag, "", false)},          // present and empty
               {"url", With(0, old.Tag, "", false)},           // no "=" is empty too
               {"", old},
               {"&&&", old},
               {"=x&x=", old},
               {"is_active=on", With(0, old.Tag, old.URL, true)},
               {"is_active=true", With(0, old.Tag, old.URL, true)},
               {"is_active=1&is_active=", old},
               {"id=12", With(12, old.Tag, old.URL, false)},
               {"ID=-12", With(-12, old.Tag, old.URL, false)},
               {"Id=%2B12", With(12, old.Tag, old.URL, false)},
               {"id=9223372036854775807", With(INT64_MAX, old.Tag, old.URL, false)},
               {"id=-9223372036854775808", With(INT64_MIN, old.Tag, old.URL, false)},
               {"id=x&id=3", With(3, old.Tag, old.URL, false)},  // only the last is read
               // Names of other records, the hidden map and unknown names.
               {"extra=1&extra[3]=on&tags=1&tags[3]=on&title=x", old},
               {"is_active=yes&is_active=on", With(0, old.Tag, old.URL, true)},
               {"tag=a+b%20c%2Bd&url=%D1%8F", With(0, "a b c+d", "я", false)},
               {"tag=%00", With(0, std::string("\0", 1), old.URL, false)},
               {"ta%67=x", With(0, "x", old.URL, false)},
               {"tag=  padded  ", With(0, "  padded  ", old.URL, false)},
               {"tag=a=b", With(0, "a=b", old.URL, false)},
               {"tag=[x];y", With(0, "[x];y", old.URL, false)},
               {"unknown=%FF", old},  // invalid text nobody reads
               {"is_active=yes", {}, false},
               {"is_active=TRUe", {}, false},
               {"is_active=on ", {}, false},
               {"id=x", {}, false},
               {"id=12.0", {}, false},
               {"id= 12", {}, false},
               {"id=+12", {}, false},  // "+" is a space
               {"id=0x10", {}, false},
               {"id=+-1", {}, false},
               {"id=-", {}, false},
               {"id=9223372036854775808", {}, false},
               {"tag=%FF", {}, false},        // not UTF-8
               {"tag=%C3", {}, false},        // cut off
               {"tag=%ED%A0%80", {}, false},  // a surrogate
               {"tag=%zz", {}, false},        // malformed escapes fail wherever they are
               {"unknown=%4", {}, false},     //
               {"%=1", {}, false},            //
               {"tag=x&url=y&id=1&id=z", {}, false},
           });
}

// Case, leading blanks and whatever follows the known beginning make no difference, but a type
// shorter than that beginning, such as "application/x-www-form", is refused.
TEST(Bind, ContentTypes) {
  struct TypeCase {
    std::string_view content_type;
    bool bound;
  } cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", true},
      {"  application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencodedX", true},  // compared by its beginning
      {"application/x-www-form", false},
      {"text/plain", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const TypeCase& c : cases) {
    Sample s;
    Error err = Bind(c.content_type, "tag=x", s);
    if (c.bound) {
      EXPECT_FALSE(err) << c.content_type;
      EXPECT_EQ(s.Tag, "x");
    } else {
      // ASSERT rather than EXPECT, because the status checks below mean something only when there
      // is an error.
      ASSERT_TRUE(err) << c.content_type;
      EXPECT_TRUE(err.IsStatus());
      EXPECT_EQ(err.StatusCode(), 422);
      EXPECT_EQ(s, Sample{});
    }
  }
}

TEST(Bind, ErrorsSayWhatWasWrong) {
  Sample s;
  Error err = Bind(kURLEncoded, "is_active=yes", s);
  // The message names the field as declared, IsActive, not by the form name is_active that the
  // body used.
  EXPECT_EQ(err.Text(), "form: \"yes\" is not a boolean (field IsActive)");
  err = Bind(kURLEncoded, "id=" + std::string(100, '7') + "\x01", s);
  // The value is 101 bytes long, 100 sevens and a control byte. The message quotes the first 40
  // bytes and puts "..." after the closing quote to mark the cut.
  EXPECT_EQ(err.Text(),
            "form: \"" + std::string(40, '7') + "\"... is not a 64-bit decimal integer (field ID)");
  err = Bind(kURLEncoded, "id=%01%FF", s);
  // Bytes that cannot be printed appear as \x escapes, so the message stays readable text even
  // when the value is not valid UTF-8.
  EXPECT_EQ(err.Text(), "form: \"\\x01\\xff\" is not a 64-bit decimal integer (field ID)");
  err = Bind(kURLEncoded, "tag=%FF", s);
  EXPECT_EQ(err.Text(), "form: the value of Tag is not valid UTF-8");
}

TEST(Bind, TooManyFields) {
  std::string body;
  // Gives exactly kMaxFields fields. The last "&" leaves an empty segment behind it, which does
  // not count as a field.
  for (std::size_t i = 0; i < kMaxFields; ++i) body += "a=1&";
  Sample s;
  // "tag=x" is field 1001 here. The unknown name "a" counts towards the limit although nothing
  // binds it.
  EXPECT_FALSE(Bind(kURLEncoded, body + "tag=x", s).Text().empty());
  EXPECT_FALSE(Bind(kURLEncoded, body, s)) << "exactly the bound is fine";
  // A body of empty segments has no fields at all.
  EXPECT_FALSE(Bind(kURLEncoded, std::string(1 << 20, '&'), s));
}

// ---------------------------------------------------------------------------
// multipart/form-data

std::string Part(std::string_view disposition, std::string_view value) {
  // Writes one multipart part for the boundary XyZ: delimiter, one header, blank line, value. The
  // final line end belongs to the next delimiter and not to the value, so the caller must append
  // another part or "--XyZ--". In this unnamed namespace the function hides the struct Part, which
  // is why the tests below write form::Part for the struct.
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" +
         std::string(value) + "\r\n";
}

TEST(Bind, MultipartFields) {
  const std::string_view type = "multipart/form-data; boundary=XyZ";
  const Sample old;
  // Blanks may follow a delimiter ("--XyZ  ") but other text may not ("--XyZjunk"), and lines must
  // end in CR LF. A part with a file name does not bind even when it is called tag; nor does one
  // whose disposition is not form-data. The quoted name t\"ag is unescaped to t"ag and so is not
  // tag. Without the closing "--XyZ--" the whole body fails, even if the parts before it were
  // complete.
  RunCases(
      type,
      {
          {Part("form-data; name=\"tag\"", "Sorting") + Part("form-data; name=\"url\"", "sorting") +
               "--XyZ--\r\n",
           With(0, "Sorting", "sorting", false)},
          // Preamble and epilogue are ignored, the last value counts.
          {"preamble\r\n" + Part("form-data; name=TAG", "a") + Part("form-data; name=tag", "b") +
               "--XyZ--\r\nepilogue",
           With(0, "b", old.URL, false)},
          // A value keeps its line ends and blanks.
          {Part("form-data; name=\"tag\"", " a\r\nb ") + "--XyZ--",
           With(0, " a\r\nb ", old.URL, false)},
          {Part("form-data; name=\"url\"", "") + "--XyZ--", With(0, old.Tag, "", false)},
          {Part("form-data; name=\"id\"", "12") + Part("form-data; name=is_active", "on") +
               "--XyZ--",
           With(12, old.Tag, old.URL, true)},
          // Files, parts without a form-data name, other headers.
          {Part("form-data; name=\"tag\"; filename=\"a.txt\"", "file") + Part("form-data", "x") +
               Part("attachment; name=tag", "y") +
               "--XyZ\r\nContent-Type: text/plain\r\n\r\nz\r\n" +
               "--XyZ\r\ncontent-disposition: FORM-DATA; name=\"t\\\"ag\"\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\nq\r\n--XyZ--",
           old},
          {"--XyZ--", old},
          {"--XyZ  \r\nContent-Disposition: form-data; name=tag\r\n\r\nv\r\n--XyZ--",
           With(0, "v", old.URL, false)},
          {Part("form-data; name=\"is_active\"", "yes") + "--XyZ--", {}, false},
          {Part("form-data; name=\"tag\"", "\xff") + "--XyZ--", {}, false},
          {Part("form-data; name=\"tag\"", "x"), {}, false},  // no closing delimiter
          {Part("form-data; name=\"tag\"", "x") + "--XyZ", {}, false},
          {"", {}, false},
          {"no boundary at all", {}, false},
          {"--XyZ\nContent-Disposition: form-data; name=tag\n\nv\n--XyZ--", {}, false},
          {"--XyZ\r\nContent-Disposition form-data\r\n\r\nv\r\n--XyZ--", {}, false},
          {"--XyZ\r\n: x\r\n\r\nv\r\n--XyZ--", {}, false},
          {"--XyZ\r\nContent-Disposition: form-data; name=\"tag\r\n\r\nv\r\n--XyZ--", {}, false},
          {"--XyZ\r\nContent-Disposition: form-data; name=tag", {}, false},
          {"--XyZjunk\r\n\r\nv\r\n--XyZ--", {}, false},
      });
}

// BindForm hands every named field to the sink in order, files with their
// names and bytes, while the record binds as Bind does.
TEST(Bind, FormFieldsReachTheSink) {
  // Owns its strings, because the views in a form::Part are valid only during the sink call.
  struct Seen {
    std::string name, filename, value;
    bool operator==(const Seen&) const = default;
  };
  const std::string file("\x89PNG\r\n\x00bytes", 12);
  struct SinkCase {
    std::string type, body;
    std::vector<Seen> want;
  };
  // The sink gets decoded values ("%2F" arrives as "/"), repeated names one by one, and fields the
  // record does not know. The client's file name is passed on unchanged, "../../" included. An
  // empty file name looks the same as none, and a part without a name is not handed over.
  const std::vector<SinkCase> cases = {
      {std::string(kURLEncoded),
       "tag=a&tags=1&tags=2&x=%2F",
       {{"tag", "", "a"}, {"tags", "", "1"}, {"tags", "", "2"}, {"x", "", "/"}}},
      {"multipart/form-data; boundary=XyZ",
       Part("form-data; name=\"tag\"", "a") +
           Part("form-data; name=\"upload\"; filename=\"../../x.png\"", file) +
           Part("form-data; name=\"upload2\"; filename=\"\"", "") + Part("form-data", "nameless") +
           "--XyZ--",
       {{"tag", "", "a"}, {"upload", "../../x.png", file}, {"upload2", "", ""}}},
  };
  for (const SinkCase& c : cases) {
    Sample s;
    std::vector<Seen> seen;
    Error err = BindForm(c.type, c.body, s, [&](const form::Part& p) {
      seen.push_back({std::string(p.name), std::string(p.filename), std::string(p.value)});
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(s.Tag, "a");
    EXPECT_TRUE(seen == c.want) << c.body;
  }
  // The sink's error ends the binding and leaves the record as it was; a
  // body that is no form is refused with 422.
  Sample s;
  // The body itself is good, so the failure comes from the sink alone; its error is returned
  // unchanged and "b" never reaches the record.
  Error stop = BindForm(kURLEncoded, "tag=b", s, [](const form::Part&) { return Error("stop"); });
  EXPECT_EQ(stop.Text(), "stop");
  EXPECT_EQ(s.Tag, "old tag");
  // Bind would take "{}" as JSON, but with a sink only form bodies are accepted.
  Error json = BindForm(kJSON, "{}", s, [](const form::Part&) { return Error(); });
  EXPECT_EQ(json.StatusCode(), 422);
}

// The boundary parameter is matched without regard to case and may be quoted, which lets it
// contain a blank as in "a b". It must be present, non-empty, closed if quoted, free of control
// characters and without a blank at its end. The multipart standard allows 70 characters, so 71 is
// just too long.
TEST(Bind, MultipartContentTypes) {
  const std::string body = Part("form-data; name=tag", "v") + "--a b--";
  struct TypeCase {
    std::string content_type;
    std::string body;
    bool ok;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", Part("form-data; name=tag", "v") + "--XyZ--", true},
      {"Multipart/Form-Data;BOUNDARY=\"XyZ\"", Part("form-data; name=tag", "v") + "--XyZ--", true},
      {"multipart/form-data; charset=x; boundary=\"a b\"",
       "--a b\r\nContent-Disposition: form-data; name=tag\r\n\r\nv\r\n--a b--", true},
      {"multipart/form-data", body, false},
      {"multipart/form-data; boundary=", body, false},
      {"multipart/form-data; boundary=\"\"", body, false},
      {"multipart/form-data; boundary=\"a b \"", body, false},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), body, false},
      {"multipart/form-data; boundary=\"a\x01\"", body, false},
      {"multipart/form-data; boundary=\"XyZ", body, false},
      {"multipart/form-data; boundary", body, false},
  };
  for (const TypeCase& c : cases) {
    Sample s;
    Error err = Bind(c.content_type, c.body, s);
    EXPECT_EQ(!err, c.ok) << c.content_type << ": " << err.Text();
    EXPECT_EQ(s.Tag, c.ok ? "v" : Sample{}.Tag);
  }
}

TEST(Bind, MultipartBounds) {
  const std::string_view type = "multipart/form-data; boundary=XyZ";
  Sample s;
  std::string many;
  // The loop runs to i == kMaxFields inclusive and so makes 1001 parts, one over the limit.
  for (std::size_t i = 0; i <= kMaxFields; ++i) many += Part("form-data; name=a", "1");
  EXPECT_TRUE(Bind(type, many + "--XyZ--", s));
  std::string headers = "--XyZ\r\n";
  // Headers are bounded as well: 100 short lines in one part fail, and so does the single header
  // line of 10000 bytes below.
  for (int i = 0; i < 100; ++i) headers += "X-H: 1\r\n";
  EXPECT_TRUE(Bind(type, headers + "\r\nv\r\n--XyZ--", s));
  EXPECT_TRUE(Bind(type, "--XyZ\r\nX-H: " + std::string(10000, 'a') + "\r\n\r\nv\r\n--XyZ--", s));
  EXPECT_EQ(s, Sample{});
}

// ---------------------------------------------------------------------------
// application/json

TEST(Bind, JSONBodies) {
  const Sample old;
  // Keys follow the declared names, so "isactive" matches where a form needs is_active. Types are
  // not converted: "12" in quotes is no integer and 1 is no boolean. Integers must be plain
  // digits, so 1e2 fails although it equals 100. Members with unknown names may hold any valid
  // JSON. The syntax is strict: a trailing comma, a comment or a second value after the object
  // fails the body.
  RunCases(kJSON,
           {
               {R"({"Tag":"Sorting","URL":"sorting","ID":12,"IsActive":true})",
                With(12, "Sorting", "sorting", true)},
               {R"({"tag":"a","url":"b","id":-1,"isactive":false})", With(-1, "a", "b", false)},
               {R"( {"Tag":"x"} )", With(0, "x", old.URL, false)},
               {R"({"Tag":"a","Tag":"b"})", With(0, "b", old.URL, false)},
               {R"({"Tag":null,"ID":null})", old},
               {R"({"Tag":""})", With(0, "", old.URL, false)},
               {R"({"Tag":"\u044f\n"})", With(0, "я\n", old.URL, false)},
               {R"({"Extra":{"1":true},"tags":[1,2],"other":{"a":[{"b":1}]}})", old},
               {"null", old},
               {"{}", old},
               {R"({"ID":"12"})", {}, false},
               {R"({"ID":12.5})", {}, false},
               {R"({"ID":1e2})", {}, false},
               {R"({"ID":9223372036854775808})", {}, false},
               {R"({"IsActive":"true"})", {}, false},
               {R"({"IsActive":1})", {}, false},
               {R"({"Tag":5})", {}, false},
               {R"({"Tag":["a"]})", {}, false},
               {R"({"Tag":{"a":1}})", {}, false},
               {R"({"Tag":true})", {}, false},
               {"[]", {}, false},
               {R"("text")", {}, false},
               {"5", {}, false},
               {"true", {}, false},
               {"", {}, false},
               {"{", {}, false},
               {R"({"Tag":"x"} {})", {}, false},
               {R"({"Tag":"x",})", {}, false},
               {R"({"Tag":"x"/*c*/})", {}, false},
               {"{\"Tag\":\"\xff\"}", {}, false},
               {"{\"Tag\":\"\xc3\"}", {}, false},
           });
}

TEST(Bind, JSONBounds) {
  Sample s;
  // Deep nesting in a member nobody reads still ends in a clear failure.
  std::string deep = "{\"a\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  // The object is itself a level, so kMaxDepth arrays inside it make 33 levels, one too many.
  Error err = Bind(kJSON, deep, s);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("form:"), std::string::npos) << err.Text();
  std::string shallow = "{\"a\":" + std::string(10, '[') + std::string(10, ']') + "}";
  EXPECT_FALSE(Bind(kJSON, shallow, s)) << Bind(kJSON, shallow, s).Text();
  std::string very_deep(1 << 20, '[');
  // A megabyte of opening brackets has to come back as an error instead of exhausting the stack.
  EXPECT_TRUE(Bind(kJSON, very_deep, s));
  std::string many = "{";
  for (std::size_t i = 0; i <= kMaxFields; ++i) many += "\"a\":1,";
  many += "\"Tag\":\"x\"}";
  EXPECT_TRUE(Bind(kJSON, many, s));
  // A key of one megabyte fails even though it matches no field; a value of the same size is
  // accepted at the end of this test.
  std::string long_key = "{\"" + std::string(1 << 20, 'k') + "\":1}";
  EXPECT_TRUE(Bind(kJSON, long_key, s));
  EXPECT_EQ(s, Sample{});
  // A long text is fine.
  std::string text(1 << 20, 'x');
  EXPECT_FALSE(Bind(kJSON, "{\"Tag\":\"" + text + "\"}", s));
  EXPECT_EQ(s.Tag, text);
}

// ---------------------------------------------------------------------------
// text/xml and application/xml

TEST(Bind, XMLBodies) {
  const Sample old;
  for (std::string_view type : {"text/xml", "application/xml; charset=utf-8"}) {
    // The root element's name does not matter. Blanks and line ends around integers and booleans
    // are dropped, so " 12 " gives 12, but a text keeps them, as " я " shows. Entities and CDATA
    // are resolved before the value is stored, and an empty ID element gives 0 instead of failing
    // as a malformed number.
    RunCases(type,
             {
                 {"<Sample><Tag>Sorting</Tag><URL>sorting</URL><ID> 12 </ID>"
                  "<IsActive>\ntrue\n</IsActive></Sample>",
                  With(12, "Sorting", "sorting", true)},
                 {"<?xml version=\"1.0\"?><x><tag>a &amp; b</tag><url><![CDATA[<b>]]></url></x>",
                  With(0, "a & b", "<b>", false)},
                 {"<x><Tag>a</Tag><Tag>b</Tag><Other>1</Other><Extra>1</Extra></x>",
                  With(0, "b", old.URL, false)},
                 {"<x><Tag/><ID></ID></x>", With(0, "", old.URL, false)},
                 {"<x><Tag> я </Tag></x>", With(0, " я ", old.URL, false)},
                 {"<x/>", old},
                 {"<x><IsActive>yes</IsActive></x>", {}, false},
                 {"<x><ID>1.0</ID></x>", {}, false},
                 {"<x><Tag>\xff</Tag></x>", {}, false},
                 {"<x><Tag>a</x>", {}, false},
                 {"", {}, false},
                 {"just text", {}, false},
                 {"<x>", {}, false},
             });
  }
}

TEST(Bind, XMLBounds) {
  Sample s;
  std::string deep;
  // Opens kMaxDepth + 1 elements, 33 levels, in an otherwise well-formed document.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i <= kMaxDepth; ++i) deep += "</a>";
  EXPECT_TRUE(Bind("text/xml", deep, s));
  std::string very_deep;
  // 200000 unclosed elements must end in an error, not in a stack overflow.
  for (int i = 0; i < 200000; ++i) very_deep += "<a>";
  EXPECT_TRUE(Bind("text/xml", very_deep, s));
  std::string many = "<x>";
  for (std::size_t i = 0; i <= kMaxFields; ++i) many += "<a/>";
  EXPECT_TRUE(Bind("text/xml", many + "</x>", s));
  // The document is never built for a body of too many nodes.
  std::string nodes = "<x>";
  for (int i = 0; i < 5000; ++i) nodes += "<!-- c --><?p?>";
  // The quoted ">" and "<" in the attributes must not be taken for the end or the start of a tag,
  // or Tag would not get its "v".
  nodes += "<Tag a=\"=>\" b='<'>v</Tag></x>";
  EXPECT_FALSE(Bind("text/xml", nodes, s)) << "comments and instructions make no nodes";
  EXPECT_EQ(s.Tag, "v");
  // The bind above succeeded and set Tag, so the record is reset for the comparison with Sample{}
  // below.
  s = Sample{};
  // 5000 of each exceeds the limit: elements, CDATA sections and closing tags that match nothing,
  // in contrast to the 10000 comments and instructions that passed above.
  for (std::string_view unit : {"<a/>", "<![CDATA[x]]>", "</a>"}) {
    std::string body = "<x>";
    for (int i = 0; i < 5000; ++i) body += unit;
    EXPECT_TRUE(Bind("text/xml", body + "</x>", s)) << unit;
  }
  std::string attributes = "<x a=\">\"";
  // Attributes are limited too, even on a single element. The names a0 to a4999 all differ, so the
  // body does not fail merely for a duplicate.
  for (int i = 0; i < 5000; ++i) attributes += " a" + std::to_string(i) + "='1'";
  EXPECT_TRUE(Bind("text/xml", attributes + "/>", s));
  EXPECT_EQ(s, Sample{});
  // No entity of a document type is expanded.
  Bind("text/xml", "<!DOCTYPE x [<!ENTITY e \"boom\">]><x><Tag>&e;</Tag></x>", s);
  // The result of the bind is not checked, since either refusing the document or leaving the
  // entity unexpanded is acceptable; only the expanded text "boom" is not.
  EXPECT_NE(s.Tag, "boom");
}

}  // namespace
}  // namespace platform::form
