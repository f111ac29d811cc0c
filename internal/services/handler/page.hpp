#pragma once

#include "platform/core/error.hpp"
#include "platform/http/server.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::handler {

// The not-found error for a single-row read that found no row; any other
// error (or none) unchanged. Pages that look a record up by its address use
// it, so a missing record gives the not-found page and a failed read the
// internal-error page.
inline platform::Error NotFoundIfNoRows(platform::Error err) {
  if (err == platform::sql::NoRowsError) return platform::http::NotFound();
  return err;
}

}  // namespace quillmere::handler
