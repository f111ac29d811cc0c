#pragma once

// What a POST to an administration form came to.

#include "internal/helpers/validate.hpp"
#include "platform/core/error.hpp"
#include "platform/sql/db.hpp"

namespace quillmere::handler::admin {

// What a POST to an administration form came to: an answer made (a
// redirect after a write, a preview) when `answered`, or else the form to
// show again with `errors` (empty when there is nothing to say, as after an
// upload).
struct FormOutcome {
  bool answered = false;
  helpers::ErrorMap errors;
};

// MariaDB refuses a second row with a stored URL (the UNIQUE indexes on
// tag.url and article.url) as a duplicate key. Two requests may both find
// the URL free and then race to write it; the loser is shown the same
// message as when the lookup had found the row.
inline bool IsDuplicateKey(const platform::Error& err) {
  return platform::sql::ServerErrorNumber(err) == platform::sql::kDuplicateEntry;
}

}  // namespace quillmere::handler::admin
