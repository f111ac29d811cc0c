// The rows a statement read: kept as text cells in one buffer, and scanned
// into the caller's fields column by column.

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/sql/db.hpp"
#include "platform/sql/detail/errors.hpp"

namespace platform::sql {

using detail::Quote;

// next_ counts the rows handed out, so the current row is next_ - 1 and 0 means none yet. With 6
// cells in 2 columns, total is 3: three calls return true and the fourth returns false.
bool Rows::Next() {
  // Without columns the division below would be by zero.
  if (columns_.empty()) return false;
  std::size_t total = cells_.size() / columns_.size();
  if (next_ >= total) {
    next_ = total + 1;  // past the end: Scan refuses
    return false;
  }
  ++next_;
  return true;
}

// The columns stay, so a later Next finds a total of 0 and returns false, and Scan refuses.
void Rows::Close() {
  cells_.clear();
  cells_.shrink_to_fit();
  arena_.clear();
  arena_.shrink_to_fit();
  next_ = 0;
}

Error Rows::Scan(std::initializer_list<Dest> dest) const {
  return ScanRange(dest.begin(), dest.size());
}

Error Rows::Scan(const std::vector<Dest>& dest) const {
  return ScanRange(dest.data(), dest.size());
}

// Columns are converted from left to right and the first failure stops the scan: destinations
// before it have already been written.
Error Rows::ScanRange(const Dest* dest, std::size_t n) const {
  std::size_t ncols = columns_.size();
  if (ncols == 0 || next_ == 0 || next_ > cells_.size() / ncols) {
    return Error("sql: Scan called without calling Next");
  }
  if (n != ncols) {
    return Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", ncols, n));
  }
  const Cell* row = cells_.data() + (next_ - 1) * ncols;
  for (std::size_t i = 0; i < n; ++i) {
    const Cell& c = row[i];
    // Only a view into arena_; string destinations copy it, so they outlive Close.
    std::string_view text(arena_.data() + c.offset, c.length);
    auto fail = [&](std::string inner) {
      return Error(fmt::format("sql: Scan error on column index {}, name {}: {}", i,
                               Quote(columns_[i]), inner));
    };
    Error err = std::visit(
        [&](auto&& d) -> Error {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, std::int64_t*>) {
            if (c.null) return fail("converting NULL to int64 is unsupported");
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec == std::errc::result_out_of_range) {
              return fail(fmt::format("converting {} to int64: value out of range", Quote(text)));
            }
            // from_chars stops at the first character it can't use: "12x" gives 12 with p at the
            // "x", so the value counts only when p reached the end.
            if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
              return fail(fmt::format("converting {} to int64: invalid syntax", Quote(text)));
            }
            *d = v;
          } else if constexpr (std::is_same_v<D, std::string*>) {
            if (c.null) return fail("converting NULL to string is unsupported");
            d->assign(text);
          } else if constexpr (std::is_same_v<D, Nullable>) {
            // The one destination that takes NULL. The text is cleared as well, so a value scanned
            // from an earlier row does not linger.
            if (c.null) {
              d.text->clear();
              *d.valid = false;
            } else {
              d.text->assign(text);
              *d.valid = true;
            }
          } else {
            if (c.null) return fail("converting NULL to bool is unsupported");
            // Only these two spellings pass: "2" or "true" is an error.
            if (text == "1") {
              *d = true;
            } else if (text == "0") {
              *d = false;
            } else {
              return fail(fmt::format("couldn't convert {} into type bool", Quote(text)));
            }
          }
          return Error();
        },
        dest[i]);
    if (err) return err;
  }
  return Error();
}

// Reads the first row and ignores others. An error kept from the query comes before NoRowsError.
// The rows are closed even when the conversion fails, so a second Scan gives NoRowsError.
Error Row::Scan(std::initializer_list<Dest> dest) {
  if (err_) return err_;
  if (!rows_.Next()) return NoRowsError;
  Error err = rows_.Scan(dest);
  rows_.Close();
  return err;
}

}  // namespace platform::sql
