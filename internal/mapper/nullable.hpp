#pragma once

// A nullable text of the store (models::NullableString) to and from what the
// forms and the database pool hold: a form's optional text, a bound argument
// of a statement, the destination of a column read.

#include <string>

#include "internal/models/models.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::mapper {

// A form's optional text as stored: an empty text is NULL.
inline models::NullableString NullIfEmpty(const std::string& s) {
  if (s.empty()) return {};
  return {s, true};
}

// The argument that binds `s` to a statement: NULL, or its text.
inline platform::sql::Arg NullableArg(const models::NullableString& s) {
  if (!s.Valid) return platform::sql::Arg(nullptr);
  return platform::sql::Arg(s.String);
}

// Where a column read lands in `s`: NULL leaves it empty and not valid.
inline platform::sql::Nullable ScanNullable(models::NullableString& s) {
  return platform::sql::Nullable{&s.String, &s.Valid};
}

}  // namespace quillmere::mapper
