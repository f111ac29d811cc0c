#pragma once

// Private to platform/view: the render-time cache of one field of a chain,
// which remembers the number each record type gives the field's name.
// Nothing outside this folder includes it.

#include <atomic>
#include <cstddef>
#include <string_view>
#include <typeinfo>

#include "platform/view/value.hpp"

namespace platform::view::detail {

// One field of a chain, with the number each record type met there gives
// that field name (Record::FieldIndex), so a render reads records by number
// instead of by name. Safe to use from renders running in parallel: the
// entries are only ever added, each whole before it is published.
class FieldCache {
 public:
  FieldCache() = default;
  FieldCache(const FieldCache&) = delete;
  FieldCache& operator=(const FieldCache&) = delete;
  ~FieldCache();
  // Reads field `name` of `r` into `out`; false when `r` has no such field.
  bool Get(const Record& r, std::string_view name, Value& out) const;
  // Reads field `name` of `r` in place when it is a text member of the
  // record (Record::TextFieldOffset); false when it is not, or when `r` is
  // not of the type met first here.
  [[gnu::always_inline]] bool Text(const Record& r, std::string_view& out) const {
    if (text_type_.load(std::memory_order_acquire) != &typeid(r)) return false;
    out = r.TextAt(first_offset_.load(std::memory_order_relaxed));
    return true;
  }
  // After Text has read `r`'s field: the escaped form the record keeps of
  // it (Record::KeptEscapeOffset), or null.
  [[gnu::always_inline]] const KeptEscape* Kept(const Record& r) const {
    const std::ptrdiff_t offset = kept_offset_.load(std::memory_order_relaxed);
    return offset < 0 ? nullptr : &r.KeptAt(offset);
  }

 private:
  struct Entry {
    const std::type_info* type;
    int index;  // -1: the type does not number this field
    const Entry* next;
  };
  // Types a field may remember; a field read from more kinds of record than
  // this reads the others by name.
  static constexpr int kMaxTypes = 8;
  int Index(const Record& r, std::string_view name) const;
  // The first type met, held in place: `first_index_` and `first_offset_`
  // are written before `first_type_` is published, by the one render that
  // claimed it, and `text_type_` is the same type when the field is a text
  // member of it (its offset is not -1); `kept_offset_` is written before
  // `text_type_`.
  mutable std::atomic<const std::type_info*> text_type_{nullptr};
  mutable std::atomic<std::ptrdiff_t> first_offset_{-1};
  mutable std::atomic<std::ptrdiff_t> kept_offset_{-1};  // of the text member's kept escape
  mutable std::atomic<const std::type_info*> first_type_{nullptr};
  mutable std::atomic<int> first_index_{-1};
  mutable std::atomic<bool> first_claimed_{false};
  mutable std::atomic<const Entry*> head_{nullptr};
  mutable std::atomic<int> count_{0};
};

// Inline, since every field a render reads by name goes through it.
inline bool FieldCache::Get(const Record& r, std::string_view name, Value& out) const {
  // The common case: the record type met first at this field.
  const std::type_info* type = &typeid(r);
  int index = first_type_.load(std::memory_order_acquire) == type
                  ? first_index_.load(std::memory_order_relaxed)
                  : Index(r, name);
  if (index >= 0 && r.FieldAt(index, out)) return true;
  return r.Field(name, out);
}

}  // namespace platform::view::detail
