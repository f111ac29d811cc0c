#pragma once

// Test helper: renders one template text with data.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/view/engine.hpp"
#include "platform/view/testing/temp_templates.hpp"

namespace platform::view::testing {

struct Outcome {
  std::string load_error;    // what Load returned
  std::string render_error;  // what Render returned
  std::string out;
};

// Writes `src` as t.html in a fresh directory, loads it compiled in `mode`
// and renders "t".
inline Outcome RenderIn(CompileMode mode, std::string_view src, const Value& data = Value(),
                        void (*setup)(Engine&) = nullptr) {
  TempTemplates dir;
  dir.Write("t.html", src);
  Engine e(dir.path(), ".html", mode);
  if (setup) setup(e);
  Outcome o;
  o.load_error = e.Load().Text();
  o.render_error = e.Render(o.out, "t", data).Text();
  return o;
}

// The same with the fast steps, checked against the general steps alone
// (CompileMode::kGeneral): the two must agree byte for byte, errors
// included. A test that counts the calls of its functions renders in one
// mode with RenderIn.
inline Outcome RenderOne(std::string_view src, const Value& data = Value(),
                         void (*setup)(Engine&) = nullptr) {
  Outcome fast = RenderIn(CompileMode::kFast, src, data, setup);
  Outcome general = RenderIn(CompileMode::kGeneral, src, data, setup);
  EXPECT_EQ(fast.load_error, general.load_error) << "fast and general steps: " << src;
  EXPECT_EQ(fast.render_error, general.render_error) << "fast and general steps: " << src;
  EXPECT_EQ(fast.out, general.out) << "fast and general steps: " << src;
  return fast;
}

}  // namespace platform::view::testing
