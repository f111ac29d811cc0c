/*
 * Pins down how described records are validated and how failures are worded in Russian. The
 * validation tests run rules through Struct on a sample record or through Var on one text, and
 * compare the failures that come back. The translation tests build a translator on the Russian
 * locale, register the default messages on it, and only then translate failures made by hand;
 * registration is refused without that locale, so the order matters. The last test repeats those
 * steps on several threads, which share the locale's data and the catalogue.
 */
#include "platform/validator/validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::validator {
namespace {

// A record of every kind, described the way callers describe theirs.
struct Sample {
  // The defaults pass every rule below, so a test spoils only the fields it wants to see fail.
  std::int64_t Count = 1;
  std::string Name = "x";
  std::string Link = "/";
  bool On = true;
  std::string Free;
  // Empty by default, which omitempty lets through before min=2 is reached.
  std::string Note;
  std::int64_t Level = 5;

  // Both arrays of data are static because the caller gets a reference and Struct keeps reading
  // through it after this returns.
  static const fields::Description<Sample>& Describe() {
    using F = fields::Field<Sample>;
    // The order here is the order in which failures are reported. The first text of an entry is
    // the name that failures carry, as in "Sample.Count".
    static constexpr F kFields[] = {
        F("Count", "", "required", &Sample::Count),
        F("Name", "name", "required,max=3", &Sample::Name),
        F("Link", "link", "uri,max=10", &Sample::Link),
        F("On", "on", "required", &Sample::On),
        F("Free", "free", "", &Sample::Free),
        F("Note", "note", "omitempty,min=2", &Sample::Note),
        F("Level", "level", "min=1,max=9", &Sample::Level),
    };
    static constexpr fields::Description<Sample> kDescription{"Sample", kFields};
    return kDescription;
  }
};

// Counts copies, not bytes, so 255 copies of a two-byte letter make 510 bytes. A count of zero or
// less gives an empty text.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. An Error is true when
// it holds a failure, so EXPECT_FALSE here means the registration worked. Each call starts from a
// new translator, which keeps it from clashing with messages registered earlier.
Translator Russian(Validator& v) {
  auto locale = NewLocale("ru");
  EXPECT_TRUE(locale.has_value());
  Translator t(*locale);
  EXPECT_FALSE(v.RegisterDefaultTranslations(t));
  return t;
}

TEST(Validator, ValidRecordGivesNothing) {
  Validator v;
  EXPECT_EQ(v.Struct(Sample{}), std::nullopt);
}

TEST(Validator, FieldsInDeclaredOrderFirstFailingRuleOnly) {
  Validator v;
  Sample s;
  s.Count = 0;
  s.Name = "";  // fails required, never reaches max
  // Eight code points would pass max=10, so the failure can only come from uri.
  s.Link = "relative";
  s.On = false;
  // Not empty, so omitempty does not stop the checks, and one code point is less than min=2.
  s.Note = "a";
  s.Level = 10;
  auto errors = v.Struct(s);
  // Has to be an ASSERT, since the lines below read the optional's value.
  ASSERT_TRUE(errors.has_value());
  ValidationErrors want = {
      {"Count", "Sample.Count", "required", "", "int64"},
      {"Name", "Sample.Name", "required", "", "string"},
      {"Link", "Sample.Link", "uri", "", "string"},
      {"On", "Sample.On", "required", "", "bool"},
      {"Note", "Sample.Note", "min", "2", "string"},
      {"Level", "Sample.Level", "max", "9", "int64"},
  };
  // Comparing whole vectors also checks the order and that nothing was reported for Free, which
  // has no rules.
  EXPECT_EQ(*errors, want);
}

TEST(Validator, RequiredTextCountsBlanks) {
  Validator v;
  struct Case {
    // The NUL case needs the constructor that takes a length: a plain "\0" literal would convert
    // to an empty text and fail the rule.
    std::string value;
    bool ok;
  } cases[] = {{"", false}, {" ", true}, {"\t", true}, {"a", true}, {std::string("\0", 1), true}};
  for (const Case& c : cases) {
    EXPECT_EQ(v.Var("F", "required", c.value).has_value(), !c.ok) << '"' << c.value << '"';
  }
}

// A limit on bytes would already refuse the first case. The emoji rule out a count of UTF-16 units
// as well, since 255 of them take 510 units.
TEST(Validator, MaxCountsCodePointsNotBytes) {
  Validator v;
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {Repeat("я", 255), true},        // 510 bytes
      {Repeat("я", 256), false},       //
      {Repeat("a", 255), true},        //
      {Repeat("a", 256), false},       //
      {Repeat("😀", 255), true},        // 4-byte sequences
      {Repeat("😀", 256), false},       //
      {"", true},                      //
      {Repeat("я", 254) + "a", true},  // mixed
  };
  for (const Case& c : cases) {
    auto e = v.Var("F", "max=255", c.value);
    EXPECT_EQ(e.has_value(), !c.ok) << c.value.size() << " bytes";
    if (e) {
      // Var has no record type to put in front, so the namespace is the field name again.
      EXPECT_EQ(*e, (FieldError{"F", "F", "max", "255", "string"}));
    }
  }
}

TEST(Validator, MinAndLenOnText) {
  Validator v;
  EXPECT_FALSE(v.Var("F", "min=2", "яя"));
  // One letter but two bytes, so counting bytes would let it pass.
  EXPECT_TRUE(v.Var("F", "min=2", "я"));
  EXPECT_FALSE(v.Var("F", "len=2", "яя"));
  EXPECT_TRUE(v.Var("F", "len=2", "яяя"));
}

TEST(Validator, UnknownRulesAndBadParametersFail) {
  Validator v;
  // The arrow reads the optional without a check, so these lines count on a failure being there.
  // The tag is only the part before "=", as "max=x" is reported as "max".
  EXPECT_EQ(v.Var("F", "email", "a@b")->tag, "email");
  EXPECT_EQ(v.Var("F", "max=x", "a")->tag, "max");
  EXPECT_EQ(v.Var("F", "max=", "a")->tag, "max");
  EXPECT_EQ(v.Var("F", "max=-1", "a")->tag, "max");
  EXPECT_FALSE(v.Var("F", ",,required,", "a"));  // empty rules are skipped
}

// The cut at "#" comes first: "#top" is left empty and fails, while "/a.png#part" is judged as
// "/a.png". A scheme must start with a letter, which refuses "1http:", and a percent sign needs
// two hex digits after it, which refuses "/%zz".
TEST(Validator, URIRule) {
  struct Case {
    std::string_view value;
    bool ok;
  } cases[] = {
      {"/images/a.png", true},
      {"images/a.png", false},
      {"#top", false},
      {"", false},
      {"/", true},
      {"/a.png#part", true},
      {"/a.png?x=1&y=%20", true},
      {"//cdn.example/a.png", true},  // an absolute path whose first segment is empty
      {"http://example.com/a.png", true},
      {"https://example.com:8443/a?b=c#d", true},
      {"mailto:someone@example.com", true},
      {"urn:isbn:0451450523", true},
      {"http:", true},
      {"1http://example.com", false},
      {"://example.com", false},
      {"/a b.png", false},
      {"http://exa mple.com/", false},
      {"/фото.png", false},
      {"/%D1%84.png", true},
      {"/%zz", false},
      {"?x=1", false},
      {"\\windows", false},
      {"http://[::1]/", true},
      {"http://[::1/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsURI(c.value), c.ok) << '"' << c.value << '"';
}

TEST(Validator, RulesOnIntegers) {
  Validator v;
  Sample s;
  // Both limits are inclusive, so 1 and 9 pass along with a value between them.
  for (std::int64_t level : {1, 5, 9}) {
    s.Level = level;
    EXPECT_EQ(v.Struct(s), std::nullopt) << level;
  }
  s.Level = 0;
  // The other fields keep their valid defaults, so the first failure is the one for Level.
  EXPECT_EQ(v.Struct(s)->front().tag, "min");
  s.Level = -9'000'000'000;
  EXPECT_EQ(v.Struct(s)->front().tag, "min");
}

// The noun follows the plural category of the number: 1 and 21 take one form, 2, 4 and 22 another,
// 5, 11 and 255 a third, and the fraction 1.5 a fourth. The field's kind picks the wording, so max
// on an int64 speaks of the value and not of a count of characters.
TEST(Translator, RussianMessages) {
  Validator v;
  Translator t = Russian(v);
  EXPECT_EQ(t.LocaleName(), "ru");
  struct Case {
    FieldError e;
    std::string want;
  } cases[] = {
      {{"Tag", "TagForm.Tag", "required", "", "string"}, "Tag обязательное поле"},
      {{"IsActive", "F.IsActive", "required", "", "bool"}, "IsActive обязательное поле"},
      {{"Image", "F.Image", "uri", "", "string"}, "Image должен быть URI"},
      {{"URL", "F.URL", "max", "255", "string"}, "URL должен содержать максимум 255 символов"},
      {{"F", "F", "max", "1", "string"}, "F должен содержать максимум 1 символ"},
      {{"F", "F", "max", "2", "string"}, "F должен содержать максимум 2 символа"},
      {{"F", "F", "max", "4", "string"}, "F должен содержать максимум 4 символа"},
      {{"F", "F", "max", "5", "string"}, "F должен содержать максимум 5 символов"},
      {{"F", "F", "max", "11", "string"}, "F должен содержать максимум 11 символов"},
      {{"F", "F", "max", "21", "string"}, "F должен содержать максимум 21 символ"},
      {{"F", "F", "max", "22", "string"}, "F должен содержать максимум 22 символа"},
      {{"F", "F", "max", "1.5", "string"}, "F должен содержать максимум 1,5 символы"},
      {{"F", "F", "max", "9", "int64"}, "F должен быть меньше или равен 9"},
      {{"F", "F", "min", "2", "string"}, "F должен содержать минимум 2 символа"},
      {{"F", "F", "min", "1", "int64"}, "F должен быть больше или равен 1"},
      {{"F", "F", "len", "5", "string"}, "F должен быть длиной в 5 символов"},
      {{"F", "F", "len", "3", "int64"}, "F должен быть равен 3"},
      // Without a message of its own, a failure reads as its plain text.
      {{"F", "S.F", "email", "", "string"},
       "Key: 'S.F' Error:Field validation for 'F' failed on the 'email' tag"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Translate(c.e), c.want) << c.e.tag << c.e.param;
}

TEST(Translator, RussianNumberFormat) {
  Validator v;
  Translator t = Russian(v);
  EXPECT_EQ(t.FmtNumber(255, 0), "255");
  EXPECT_EQ(t.FmtNumber(1.5, 1), "1,5");
  // Russian groups thousands with a no-break space.
  EXPECT_EQ(t.FmtNumber(10000, 0), "10\u00a0000");
  EXPECT_EQ(t.CardinalPluralRule(1, 0), PluralRule::kOne);
  EXPECT_EQ(t.CardinalPluralRule(3, 0), PluralRule::kFew);
  EXPECT_EQ(t.CardinalPluralRule(255, 0), PluralRule::kMany);
  // Ends in 1 like 21, but numbers ending in 11 belong to the "many" category.
  EXPECT_EQ(t.CardinalPluralRule(111, 0), PluralRule::kMany);
  EXPECT_EQ(t.CardinalPluralRule(1.5, 1), PluralRule::kOther);
}

TEST(Translator, RegistrationRules) {
  Validator v;
  // Only the Russian locale is known.
  EXPECT_FALSE(NewLocale("en").has_value());
  Translator none;
  // A default-made translator has no locale, so it cannot be the Russian one that registration
  // asks for.
  EXPECT_TRUE(v.RegisterDefaultTranslations(none));
  // Registering twice on one translator is a conflict.
  Translator t = Russian(v);
  EXPECT_TRUE(v.RegisterDefaultTranslations(t));
  // A translator's own messages stay its own: a copy that adds one does not
  // change the original or the shared catalogue.
  Translator copy = t;
  // The key is already there and override is not set, so this is refused; the next line replaces
  // the text.
  EXPECT_TRUE(copy.Add("required", "другое", false));
  EXPECT_FALSE(copy.Add("required", "{0} другое", true));
  FieldError e{"A", "A", "required", "", "string"};
  EXPECT_EQ(copy.Translate(e), "A другое");
  EXPECT_EQ(t.Translate(e), "A обязательное поле");
  // A translator made after the override still reads the old text, which shows that the shared
  // catalogue was not written to.
  EXPECT_EQ(Russian(v).Translate(e), "A обязательное поле");
  // Russian has no "two" numbers.
  EXPECT_TRUE(copy.AddCardinal("k", "{0}", PluralRule::kTwo, false));
  // Succeeds because the refused "two" form left nothing behind under this key and rule.
  EXPECT_FALSE(copy.AddCardinal("k", "{0}", PluralRule::kOne, false));
  EXPECT_TRUE(copy.AddCardinal("k", "{0}", PluralRule::kOne, false));
  EXPECT_FALSE(t.T("unknown", {}).has_value());
  EXPECT_EQ(*t.T("required", {"X"}), "X обязательное поле");
  // Placeholders without a parameter stay as they are.
  EXPECT_FALSE(copy.Add("p", "{0} {1} {x} {", false));
  // Only {0} has a parameter. {1} is out of range, {x} is not a number and the last brace is never
  // closed, so all three are copied as text.
  EXPECT_EQ(*copy.T("p", {"a"}), "a {1} {x} {");
}

TEST(Translator, UniversalTranslatorFallsBack) {
  auto ru = NewLocale("ru");
  ASSERT_TRUE(ru.has_value());
  Translator t(*ru);
  // The same translator is both fallback and supported, so the flag is what tells a match from a
  // fallback; the locale name is "ru" either way.
  UniversalTranslator uni(t, {t});
  auto [found, ok] = uni.GetTranslator("RU");
  EXPECT_TRUE(ok);
  EXPECT_EQ(found.LocaleName(), "ru");
  auto [fallback, ok2] = uni.GetTranslator("en");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(fallback.LocaleName(), "ru");
}

// Translators made at once on many threads share the catalogue and the
// locale's data, and read them only.
TEST(Translator, ParallelTranslation) {
  std::vector<std::thread> threads;
  // One counter per thread, sized before any thread starts, so the threads write to separate
  // elements and need no lock.
  std::vector<int> wrong(4, 0);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&wrong, i] {
      for (int n = 0; n < 200; ++n) {
        Validator v;
        Translator t = Russian(v);
        FieldError e{"URL", "X.URL", "max", "255", "string"};
        if (t.Translate(e) != "URL должен содержать максимум 255 символов") ++wrong[i];
      }
    });
  }
  // Joining comes before the counters are read, and a thread destroyed while still joinable would
  // end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace platform::validator
