#pragma once

// Value: what templates see (texts, numbers, lists, maps, records, times,
// trusted HTML).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::view {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// Trusted HTML: written as is in HTML text, escaped like any text elsewhere.
struct Html {
  std::string text;
};

// A calendar time as a template sees it (.Year, .Month, .Day, .Hour,
// .Minute, .Second; Month is 1 to 12).
struct Time {
  int Year = 1;
  int Month = 1;
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

// One escaped form of one text, made once where page data are built (a
// record's KeptEscapeOffset hands it to the engine), so that a render
// writing the text in that place copies bytes instead of escaping them
// again. It holds exactly the bytes the engine writes for the text there.
// A render uses it only for the very text it was made from (the same
// characters at the same address: a record's own member, never changed
// once the record is shared) and escapes as usual otherwise, so a copied
// record, or a text written somewhere else, costs speed, never a byte of
// the output.
class KeptEscape {
 public:
  enum Form : std::uint8_t {
    kNone = 0,
    kHtml = 1,      // HTML text or a quoted attribute value ({{.Title}})
    kUrl = 2,       // a URL path in a quoted attribute (href="/article/{{.URL}}")
    kUrlStart = 3,  // a whole URL in a quoted attribute (src="{{.Image}}")
  };
  KeptEscape() = default;
  // Form `form` of `text`, which must stay where it is, unchanged, for as
  // long as this is used.
  KeptEscape(std::string_view text, Form form);
  // A copy keeps nothing: the copied record's texts live elsewhere and may
  // be changed before it is shared. A move (a list growing) keeps the form,
  // which still matches only texts that did not move.
  KeptEscape(const KeptEscape&) noexcept {}
  KeptEscape& operator=(const KeptEscape& other) noexcept {
    if (this != &other) *this = KeptEscape();
    return *this;
  }
  KeptEscape(KeptEscape&&) noexcept = default;
  KeptEscape& operator=(KeptEscape&&) noexcept = default;

  // Sets `out` to form `form` of `text` and returns true when this is
  // that form and was made from `text`.
  [[gnu::always_inline]] bool Get(Form form, std::string_view text, std::string_view& out) const {
    if (form != form_ || form == kNone || text.data() != of_ || text.size() != size_) return false;
    out = same_ ? text : std::string_view(escaped_);
    return true;
  }

 private:
  const char* of_ = nullptr;  // the text it was made from
  std::size_t size_ = 0;
  std::string escaped_;  // empty when the form is the text itself
  Form form_ = kNone;
  bool same_ = false;
};

// A record exposes named fields to templates without being copied into a map
// (".article.Title"). Records are immutable once shared.
class Record {
 public:
  virtual ~Record() = default;
  // Sets `out` to the field called `name` and returns true, or returns false
  // when the record has no such field. Text fields may be handed out as
  // borrowed texts (Value::Borrow) that point into the record itself.
  virtual bool Field(std::string_view name, Value& out) const = 0;

  // An optional fast path for record types read field by field on every
  // render. FieldIndex gives the number this type uses for a field name, or
  // -1 when it numbers no such field (the default: every read goes through
  // Field). The number is the same for every record of the type and for the
  // whole process; FieldAt(FieldIndex(name), out) must set `out` exactly as
  // Field(name, out) does. The engine asks FieldIndex once per field of a
  // template and record type, then reads with FieldAt.
  virtual int FieldIndex(std::string_view name) const {
    (void)name;
    return -1;
  }
  virtual bool FieldAt(int index, Value& out) const {
    (void)index;
    (void)out;
    return false;
  }

  // The fastest path, for a field whose text is a std::string member of the
  // record: TextFieldOffset gives where that member lies (TextOffset(member))
  // or -1 (the default) when the field is not such a member. Like
  // FieldIndex, the answer is the same for every record of the type, and
  // TextAt(TextFieldOffset(name)) must be the text Field(name, ...) hands
  // out. The engine asks once per field of a template and record type,
  // then reads the member in place, with no call.
  virtual std::ptrdiff_t TextFieldOffset(std::string_view name) const {
    (void)name;
    return -1;
  }
  // The text of the member at `offset`, an answer of TextFieldOffset.
  std::string_view TextAt(std::ptrdiff_t offset) const {
    return *reinterpret_cast<const std::string*>(reinterpret_cast<const char*>(this) + offset);
  }

  // With TextFieldOffset: where a KeptEscape member made from that text
  // member lies (KeptOffset(member)), or -1 (the default) when the field
  // keeps no escaped form. The same for every record of the type; asked
  // once per field of a template and record type.
  virtual std::ptrdiff_t KeptEscapeOffset(std::string_view name) const {
    (void)name;
    return -1;
  }
  // The member at `offset`, an answer of KeptEscapeOffset.
  const KeptEscape& KeptAt(std::ptrdiff_t offset) const {
    return *reinterpret_cast<const KeptEscape*>(reinterpret_cast<const char*>(this) + offset);
  }

 protected:
  // Where `member`, a std::string of this record, lies: for TextFieldOffset.
  std::ptrdiff_t TextOffset(const std::string& member) const {
    return reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(this);
  }
  // Where `member`, a KeptEscape of this record, lies: for KeptEscapeOffset.
  std::ptrdiff_t KeptOffset(const KeptEscape& member) const {
    return reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(this);
  }
};

// Value is what templates compute with: null, bool, integer, float, text,
// trusted HTML, time, list, map or record. Lists, maps and records are held by
// shared_ptr<const ...>, so copying a Value never copies a collection and a
// cached page-data map is shared, never changed.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kHtml, kTime, kList, kMap, kRecord };

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : tag_(kBoolTag) { u_.b = b; }
  Value(int i) noexcept : tag_(kIntTag) { u_.i = i; }
  Value(long i) noexcept : tag_(kIntTag) { u_.i = i; }
  Value(long long i) noexcept : tag_(kIntTag) { u_.i = i; }
  Value(double d) noexcept : tag_(kFloatTag) { u_.d = d; }
  Value(std::string s) : tag_(kTextTag) { new (&u_.s) std::string(std::move(s)); }
  Value(const char* s) : tag_(kTextTag) { new (&u_.s) std::string(s); }
  Value(Html h) : tag_(kHtmlTag) { new (&u_.h) Html(std::move(h)); }
  Value(Time t) noexcept : tag_(kTimeTag) { new (&u_.t) Time(t); }
  Value(std::shared_ptr<const List> l) : tag_(kListTag) {
    new (&u_.l) std::shared_ptr<const List>(std::move(l));
  }
  Value(List l) : Value(std::make_shared<const List>(std::move(l))) {}
  Value(std::shared_ptr<const Map> m) : tag_(kMapTag) {
    new (&u_.m) std::shared_ptr<const Map>(std::move(m));
  }
  Value(Map m) : Value(std::make_shared<const Map>(std::move(m))) {}
  Value(std::shared_ptr<const Record> r) : tag_(kRecordTag) {
    new (&u_.r) std::shared_ptr<const Record>(std::move(r));
  }
  template <class R>
  requires std::is_base_of_v<Record, R> Value(std::shared_ptr<const R> r)
      : Value(std::shared_ptr<const Record>(std::move(r))) {}
  template <class R>
  requires std::is_base_of_v<Record, R> Value(std::shared_ptr<R> r)
      : Value(std::shared_ptr<const Record>(std::move(r))) {}

  // Values that own nothing (null, bool, numbers, borrowed texts, times) are
  // copied, moved and dropped as plain bytes: the bytes their kind uses, read
  // in the widths they were written in (a wider read of bytes just written
  // in narrower pieces waits for them to reach the cache).
  Value(const Value& o) : tag_(o.tag_) {
    if (o.tag_ < kFirstOwned) [[likely]] {
      CopyPlain(o);
    } else {
      CopyOwned(o);
    }
  }
  Value(Value&& o) noexcept : tag_(o.tag_) {
    if (o.tag_ < kFirstOwned) [[likely]] {
      CopyPlain(o);
    } else {
      MoveOwned(o);
    }
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value copy(o);
      Reset();
      tag_ = copy.tag_;
      if (tag_ < kFirstOwned) {
        CopyPlain(copy);
      } else {
        MoveOwned(copy);
      }
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Reset();
      tag_ = o.tag_;
      if (tag_ < kFirstOwned) [[likely]] {
        CopyPlain(o);
      } else {
        MoveOwned(o);
      }
    }
    return *this;
  }
  ~Value() {
    if (tag_ >= kFirstOwned) DestroyOwned();
  }

  // A text that is not copied: it must outlive every use of the value (a
  // record's own field, borrowed for the length of one render).
  static Value Borrow(std::string_view s) {
    Value v;
    v.SetBorrow(s);
    return v;
  }
  // Trusted HTML that is not copied, with the same rule as Borrow.
  static Value BorrowHtml(std::string_view s) {
    Value v;
    v.SetBorrowHtml(s);
    return v;
  }

  // The same values made in place, for hot paths that fill one value over
  // and over (a record's FieldAt, a loop's index): no temporary is built and
  // moved in.
  [[gnu::always_inline]] void SetBorrow(std::string_view s) {
    Reset();
    new (&u_.sv) std::string_view(s);
    tag_ = kBorrowedTextTag;
  }
  void SetBorrowHtml(std::string_view s) {
    Reset();
    new (&u_.sv) std::string_view(s);
    tag_ = kBorrowedHtmlTag;
  }
  void SetInt(std::int64_t i) {
    Reset();
    u_.i = i;
    tag_ = kIntTag;
  }
  void SetBool(bool b) {
    Reset();
    u_.b = b;
    tag_ = kBoolTag;
  }

  Kind kind() const {
    static constexpr Kind kKinds[] = {Kind::kNull, Kind::kBool, Kind::kInt,  Kind::kFloat,
                                      Kind::kText, Kind::kHtml, Kind::kTime, Kind::kText,
                                      Kind::kHtml, Kind::kList, Kind::kMap,  Kind::kRecord};
    return kKinds[tag_];
  }
  bool is_null() const { return tag_ == kNullTag; }
  bool is_record() const { return tag_ == kRecordTag; }
  bool is_int() const { return tag_ == kIntTag; }
  bool is_list() const { return tag_ == kListTag; }

  // Accessors; each is valid only for its kind.
  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  double as_float() const { return u_.d; }
  // The characters of a text or of trusted HTML.
  [[gnu::always_inline]] std::string_view as_text() const {
    switch (tag_) {
      case kTextTag:
        return u_.s;
      case kBorrowedTextTag:
      case kBorrowedHtmlTag:
        return u_.sv;
      case kHtmlTag:
        return u_.h.text;
      default:
        return {};
    }
  }
  const Time& as_time() const { return u_.t; }
  const List& as_list() const { return *u_.l; }
  const Map& as_map() const { return *u_.m; }
  const Record& as_record() const { return *u_.r; }
  const std::shared_ptr<const List>& list_ptr() const { return u_.l; }
  const std::shared_ptr<const Map>& map_ptr() const { return u_.m; }
  const std::shared_ptr<const Record>& record_ptr() const { return u_.r; }

 private:
  // What a value holds; the ones from kFirstOwned on own memory.
  enum Tag : std::uint8_t {
    kNullTag,
    kBoolTag,
    kIntTag,
    kFloatTag,
    kBorrowedTextTag,
    kBorrowedHtmlTag,
    kTimeTag,
    kTextTag,
    kHtmlTag,
    kListTag,
    kMapTag,
    kRecordTag,
  };
  static constexpr std::uint8_t kFirstOwned = kTextTag;

  // Copies the payload of `o`, a value that owns nothing, whose tag this one
  // already has.
  void CopyPlain(const Value& o) noexcept {
    switch (o.tag_) {
      case kBoolTag:
        u_.b = o.u_.b;
        break;
      case kIntTag:
        u_.i = o.u_.i;
        break;
      case kFloatTag:
        u_.d = o.u_.d;
        break;
      case kBorrowedTextTag:
      case kBorrowedHtmlTag:
        new (&u_.sv) std::string_view(o.u_.sv.data(), o.u_.sv.size());
        break;
      case kTimeTag:
        new (&u_.t) Time(o.u_.t);
        break;
      default:  // null
        break;
    }
  }

  void Reset() noexcept {
    if (tag_ >= kFirstOwned) DestroyOwned();
    tag_ = kNullTag;
  }
  [[gnu::noinline]] void DestroyOwned() noexcept {
    switch (tag_) {
      case kTextTag:
        u_.s.~basic_string();
        break;
      case kHtmlTag:
        u_.h.~Html();
        break;
      case kListTag:
        u_.l.~shared_ptr();
        break;
      case kMapTag:
        u_.m.~shared_ptr();
        break;
      case kRecordTag:
        u_.r.~shared_ptr();
        break;
      default:
        break;
    }
  }
  // Constructs the member `o` holds from it; tag_ is already o's.
  void CopyOwned(const Value& o) {
    switch (o.tag_) {
      case kTextTag:
        new (&u_.s) std::string(o.u_.s);
        break;
      case kHtmlTag:
        new (&u_.h) Html(o.u_.h);
        break;
      case kListTag:
        new (&u_.l) std::shared_ptr<const List>(o.u_.l);
        break;
      case kMapTag:
        new (&u_.m) std::shared_ptr<const Map>(o.u_.m);
        break;
      case kRecordTag:
        new (&u_.r) std::shared_ptr<const Record>(o.u_.r);
        break;
      default:
        break;
    }
  }
  // Like CopyOwned, moving; `o` keeps its kind with a moved-from member.
  void MoveOwned(Value& o) noexcept {
    switch (o.tag_) {
      case kTextTag:
        new (&u_.s) std::string(std::move(o.u_.s));
        break;
      case kHtmlTag:
        new (&u_.h) Html(std::move(o.u_.h));
        break;
      case kListTag:
        new (&u_.l) std::shared_ptr<const List>(std::move(o.u_.l));
        break;
      case kMapTag:
        new (&u_.m) std::shared_ptr<const Map>(std::move(o.u_.m));
        break;
      case kRecordTag:
        new (&u_.r) std::shared_ptr<const Record>(std::move(o.u_.r));
        break;
      default:
        break;
    }
  }

  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    bool b;
    std::int64_t i;
    double d;
    std::string_view sv;
    Time t;
    std::string s;
    Html h;
    std::shared_ptr<const List> l;
    std::shared_ptr<const Map> m;
    std::shared_ptr<const Record> r;
  } u_;
  std::uint8_t tag_ = kNullTag;
};

}  // namespace platform::view
