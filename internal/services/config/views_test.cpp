// The site's view engine: its directory and the five functions it offers.

#include "internal/services/config/views.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "platform/view/testing/temp_templates.hpp"

namespace quillmere::config {
namespace {

using platform::view::Map;
using platform::view::Value;
using platform::view::testing::TempTemplates;

class FakeEnv : public interfaces::IEnv {
 public:
  const std::string& GetAdminEmail() const override { return empty_; }
  const std::string& GetAdminPassword() const override { return empty_; }
  const std::string& GetAdminUser() const override { return empty_; }
  const std::string& GetAppPort() const override { return empty_; }
  const std::string& GetDBHost() const override { return empty_; }
  const std::string& GetDBName() const override { return empty_; }
  const std::string& GetDBPassword() const override { return empty_; }
  const std::string& GetDBPort() const override { return empty_; }
  const std::string& GetDBUser() const override { return empty_; }
  const std::string& GetSMTPHost() const override { return empty_; }
  const std::string& GetSMTPPassword() const override { return empty_; }
  const std::string& GetSMTPPort() const override { return empty_; }
  const std::string& GetSMTPUser() const override { return empty_; }
  const std::string& GetStaticVersion() const override {
    ++version_calls;
    return version;
  }
  bool IsGAEnabled() const override {
    ++ga_calls;
    return ga;
  }

  std::string version = "v1";
  bool ga = false;
  mutable int version_calls = 0;
  mutable int ga_calls = 0;

 private:
  std::string empty_;
};

TEST(Gridsep, BreaksAfterEveryThirdItemButTheLast) {
  struct Case {
    long long i, n;
    bool want;
  };
  const Case cases[] = {
      {2, 7, true},  {5, 7, true},  {0, 7, false}, {1, 7, false}, {3, 7, false},
      {4, 7, false}, {6, 7, false}, {2, 6, true},  {5, 6, false}, {2, 3, false},
      {2, 4, true},  {0, 1, false}, {0, 3, false}, {8, 10, true}, {8, 9, false},
  };
  for (const Case& c : cases) EXPECT_EQ(gridsep(c.i, c.n), c.want) << c.i << "," << c.n;
}

struct Rendered {
  std::string out;
  std::string error;
};

Rendered Render(const std::shared_ptr<platform::view::Engine>& e, const Value& data = Map{}) {
  Rendered r;
  r.error = e->Render(r.out, "t", data).Text();
  return r;
}

// The site's engine over the one template "t" in `dir`, loaded.
std::shared_ptr<platform::view::Engine> Loaded(TempTemplates& dir, const FakeEnv& env,
                                               const char* src) {
  dir.Write("t.html", src);
  auto e = makeEngine(env, dir.path());
  EXPECT_FALSE(e->Load());
  return e;
}

TEST(ViewFunctions, AsTemplatesSeeThem) {
  TempTemplates dir;
  FakeEnv env;
  auto e = Loaded(dir, env,
                  "{{range $i, $x := .items}}{{$x}}{{if gridsep $i (len $.items)}}|{{end}}{{end}} "
                  "{{version}} {{if ga}}ga{{else}}no-ga{{end}} {{noescape .s}} {{.s}}");
  Value data = Map{{"items", platform::view::List{1, 2, 3, 4, 5, 6, 7}}, {"s", "<b>x</b>"}};
  auto r = Render(e, data);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "123|456|7 v1 no-ga <b>x</b> &lt;b&gt;x&lt;/b&gt;");
  // version and ga ask the settings on every call.
  env.version = "v2";
  env.ga = true;
  r = Render(e, data);
  EXPECT_EQ(r.out, "123|456|7 v2 ga <b>x</b> &lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(env.version_calls, 2);
  EXPECT_EQ(env.ga_calls, 2);
}

// noescape hands its text back lent: a text that lives only for the call
// (a printed one, kept in a variable past it) must still be whole.
TEST(ViewFunctions, NoescapeOfATextMadeForTheCall) {
  TempTemplates dir;
  FakeEnv env;
  auto e = Loaded(dir, env,
                  "{{noescape (print \"<i>\" .s)}}|{{$x := noescape (printf \"<b>%s</b>\" .s)}}"
                  "{{$y := print \"overwrites\" 1 2 3}}{{$x}}|{{.s | noescape}}");
  auto r = Render(e, Value(Map{{"s", "<u>x</u>"}}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "<i><u>x</u>|<b><u>x</u></b>|<u>x</u>");
}

TEST(ViewFunctions, NowIsTheLocalTime) {
  TempTemplates dir;
  FakeEnv env;
  auto e = Loaded(dir, env, "{{with now}}{{.Year}}-{{.Month}}-{{.Day}} {{.Hour}}{{end}}");
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto r = Render(e);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" +
                       std::to_string(tm.tm_mday) + " " + std::to_string(tm.tm_hour));
}

TEST(ViewFunctions, WrongArgumentsFailTheRender) {
  TempTemplates dir;
  // Written, and as a condition (where its integer form is tried first).
  for (const char* src : {"{{gridsep 1 \"x\"}}", "{{if gridsep 1 \"x\"}}y{{end}}"}) {
    FakeEnv env;
    auto e = Loaded(dir, env, src);
    EXPECT_EQ(Render(e).error, "template: t:1: error calling gridsep: gridsep takes two integers")
        << src;
  }
}

TEST(InitEngine, ReadsTheSiteDirectoryOnlyAtLoad) {
  TempTemplates root;
  root.Write("cmd/app/.keep", "");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.path() + "/cmd/app");
  FakeEnv env;
  auto e = initEngine(env);
  // Written after initEngine: the engine has read nothing yet.
  root.Write("internal/templates/t.html", "site {{version}}");
  root.Write("internal/templates/t.htm", "not a template");
  platform::Error err = e->Load();
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(err);
  auto r = Render(e);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "site v1");
}

}  // namespace
}  // namespace quillmere::config
