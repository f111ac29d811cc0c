#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
};

// Value is what templates compute with: null, bool, integer, float, text,
// trusted HTML, time, list, map or record. Lists, maps and records are held by
// shared_ptr<const ...>, so copying a Value never copies a collection and a
// cached page-data map is shared, never changed.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kHtml, kTime, kList, kMap, kRecord };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Html h) : v_(std::move(h)) {}
  Value(Time t) : v_(t) {}
  Value(std::shared_ptr<const List> l) : v_(std::move(l)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(std::shared_ptr<const Map> m) : v_(std::move(m)) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(std::shared_ptr<const Record> r) : v_(std::move(r)) {}
  template <class R>
  requires std::is_base_of_v<Record, R> Value(std::shared_ptr<const R> r)
      : v_(std::shared_ptr<const Record>(std::move(r))) {}
  template <class R>
  requires std::is_base_of_v<Record, R> Value(std::shared_ptr<R> r)
      : v_(std::shared_ptr<const Record>(std::move(r))) {}

  // A text that is not copied: it must outlive every use of the value (a
  // record's own field, borrowed for the length of one render).
  static Value Borrow(std::string_view s) {
    Value v;
    v.v_ = BorrowedText{s};
    return v;
  }
  // Trusted HTML that is not copied, with the same rule as Borrow.
  static Value BorrowHtml(std::string_view s) {
    Value v;
    v.v_ = BorrowedHtml{s};
    return v;
  }

  // The same values made in place, for hot paths that fill one value over
  // and over (a record's FieldAt, a loop's index): no temporary is built and
  // moved in.
  void SetBorrow(std::string_view s) { v_.emplace<BorrowedText>(BorrowedText{s}); }
  void SetBorrowHtml(std::string_view s) { v_.emplace<BorrowedHtml>(BorrowedHtml{s}); }
  void SetInt(std::int64_t i) { v_.emplace<std::int64_t>(i); }
  void SetBool(bool b) { v_.emplace<bool>(b); }

  Kind kind() const {
    switch (v_.index()) {
      case 0:
        return Kind::kNull;
      case 1:
        return Kind::kBool;
      case 2:
        return Kind::kInt;
      case 3:
        return Kind::kFloat;
      case 4:
      case 5:
        return Kind::kText;
      case 6:
      case 7:
        return Kind::kHtml;
      case 8:
        return Kind::kTime;
      case 9:
        return Kind::kList;
      case 10:
        return Kind::kMap;
      default:
        return Kind::kRecord;
    }
  }
  bool is_null() const { return v_.index() == 0; }

  // Accessors; each is valid only for its kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // The characters of a text or of trusted HTML.
  std::string_view as_text() const {
    switch (v_.index()) {
      case 4:
        return std::get<std::string>(v_);
      case 5:
        return std::get<BorrowedText>(v_).s;
      case 6:
        return std::get<Html>(v_).text;
      case 7:
        return std::get<BorrowedHtml>(v_).s;
      default:
        return {};
    }
  }
  const Time& as_time() const { return std::get<Time>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Record& as_record() const { return *std::get<std::shared_ptr<const Record>>(v_); }
  const std::shared_ptr<const List>& list_ptr() const {
    return std::get<std::shared_ptr<const List>>(v_);
  }
  const std::shared_ptr<const Map>& map_ptr() const {
    return std::get<std::shared_ptr<const Map>>(v_);
  }
  const std::shared_ptr<const Record>& record_ptr() const {
    return std::get<std::shared_ptr<const Record>>(v_);
  }

 private:
  struct BorrowedText {
    std::string_view s;
  };
  struct BorrowedHtml {
    std::string_view s;
  };
  std::variant<std::monostate, bool, std::int64_t, double, std::string, BorrowedText, Html,
               BorrowedHtml, Time, std::shared_ptr<const List>, std::shared_ptr<const Map>,
               std::shared_ptr<const Record>>
      v_;
};

}  // namespace platform::view
