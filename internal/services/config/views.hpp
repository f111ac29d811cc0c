#pragma once

// The template engine of the site: where its templates live and the
// functions they may call.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "platform/core/error.hpp"
#include "platform/http/ctx.hpp"
#include "platform/view/engine.hpp"

namespace quillmere::config {

// Where the site's templates live, relative to the working directory
// (cmd/app), and the ending that makes a file a template.
inline constexpr std::string_view kTemplateDir = "./../../internal/templates";
inline constexpr std::string_view kTemplateExt = ".html";

// The view engine over kTemplateDir with the site's functions registered, in
// this order: now, noescape, gridsep, version, ga, picture, search. Nothing is read from disk
// here; the server loads the templates when it is created. `env` must
// outlive the engine (version and ga ask it on every call).
std::shared_ptr<platform::view::Engine> initEngine(const interfaces::IEnv& env);

// The same engine over another directory (tests, tools); the tests hold
// the fast steps to CompileMode::kGeneral.
std::shared_ptr<platform::view::Engine> makeEngine(
    const interfaces::IEnv& env, std::string directory,
    platform::view::CompileMode mode = platform::view::CompileMode::kFast);

// What the server renders pages with: the site's view engine behind the
// server's renderer interface.
class ViewRenderer final : public platform::http::Renderer {
 public:
  explicit ViewRenderer(std::shared_ptr<platform::view::Engine> engine)
      : engine_(std::move(engine)) {}

  platform::Error Render(std::string& out, std::string_view name, const platform::view::Value& data,
                         std::string_view layout) const override {
    return engine_->Render(out, name, data, layout);
  }

  platform::view::Engine& engine() const { return *engine_; }

 private:
  std::shared_ptr<platform::view::Engine> engine_;
};

// Reads the templates once; a failed load prints "views: " and the error's
// text on `out` (standard output for the server), and the start goes on with
// the templates read before the failure.
void loadViews(platform::view::Engine& engine, std::FILE* out = stdout);

// True when i + 1 is a multiple of 3 and differs from n: where a grid of
// three items to a row breaks between rows.
bool gridsep(long long i, long long n);

}  // namespace quillmere::config
