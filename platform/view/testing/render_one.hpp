#pragma once

// Test helper: renders one template text with data.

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

// Writes `src` as t.html in a fresh directory, loads it and renders "t".
inline Outcome RenderOne(std::string_view src, const Value& data = Value(),
                         void (*setup)(Engine&) = nullptr) {
  TempTemplates dir;
  dir.Write("t.html", src);
  Engine e(dir.path(), ".html");
  if (setup) setup(e);
  Outcome o;
  o.load_error = e.Load().Text();
  o.render_error = e.Render(o.out, "t", data).Text();
  return o;
}

}  // namespace platform::view::testing
