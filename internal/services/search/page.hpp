#pragma once

// GET /search?q=…&page=N — the results page in the public layout: ten
// results a page with their title, date, tags and the words around the
// matches, "ничего не найдено" with the query shown back when nothing
// matches, the query refused with its reason (400 or 422) when it is none.
// Never kept in the page cache, and marked noindex.

#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/app.hpp"
#include "platform/http/ctx.hpp"

namespace quillmere::search {

class Service;

// The values of the first "q" and "page" parameters of a request target,
// decoded ("+" as a space); nothing for a parameter that is missing, and
// `bad` set when a value does not decode to UTF-8.
struct SearchParams {
  std::optional<std::string> q;
  std::optional<std::string> page;
  bool bad = false;
};
SearchParams ReadParams(std::string_view target);

platform::http::Handler SearchPage(const interfaces::IApp& app, const Service& service);

}  // namespace quillmere::search
