// The render-time field cache: the first record type met at a field held in
// place, later ones in a short list that renders running in parallel extend.

#include "platform/view/detail/field_cache.hpp"

namespace platform::view::detail {

FieldCache::~FieldCache() {
  const Entry* e = head_.load(std::memory_order_acquire);
  while (e) {
    const Entry* next = e->next;
    delete e;
    e = next;
  }
}

int FieldCache::Index(const Record& r, std::string_view name) const {
  const std::type_info* type = &typeid(r);
  const Entry* head = head_.load(std::memory_order_acquire);
  for (const Entry* e = head; e; e = e->next) {
    if (e->type == type) return e->index;
  }
  int index = r.FieldIndex(name);
  if (!first_claimed_.exchange(true, std::memory_order_relaxed)) {
    const std::ptrdiff_t offset = r.TextFieldOffset(name);
    first_index_.store(index, std::memory_order_relaxed);
    first_offset_.store(offset, std::memory_order_relaxed);
    if (offset >= 0) kept_offset_.store(r.KeptEscapeOffset(name), std::memory_order_relaxed);
    first_type_.store(type, std::memory_order_release);
    if (offset >= 0) text_type_.store(type, std::memory_order_release);
    return index;
  }
  if (count_.fetch_add(1, std::memory_order_relaxed) >= kMaxTypes) {
    count_.fetch_sub(1, std::memory_order_relaxed);
    return index;
  }
  auto* e = new Entry{type, index, head};
  // Another render may have added an entry meanwhile: the new one goes in
  // front of whatever is there now (a type remembered twice does no harm).
  while (
      !head_.compare_exchange_weak(head, e, std::memory_order_release, std::memory_order_acquire)) {
    e->next = head;
  }
  return index;
}

}  // namespace platform::view::detail
