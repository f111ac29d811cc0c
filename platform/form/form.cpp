// The form decoders: URL-encoded, multipart and JSON bodies laid onto
// described records.

#include "platform/form/form.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/text.hpp"

namespace platform::form {

namespace {

// A value as it may appear in an error's text: at most 40 characters, with
// control bytes and bytes outside printable ASCII and valid UTF-8 escaped.
std::string Quote(std::string_view v) {
  // The limit counts code points and escaped bytes alike, so a three-byte character and a lone bad
  // byte each use up one of the 40.
  std::string out = "\"";
  std::size_t i = 0;
  for (std::size_t shown = 0; i < v.size() && shown < 40; ++shown) {
    text::Utf8Char ch = text::DecodeUtf8(v, i);
    // Quotes and backslashes are escaped too, so the closing quote of the result cannot be
    // mistaken for part of the value. A line feed comes out as \x0a.
    if (!ch.valid || ch.cp < 0x20 || ch.cp == 0x7F || ch.cp == '"' || ch.cp == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(v[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      // Only one byte is consumed, so the rest of a malformed sequence is decoded afresh on the
      // next round.
      i += 1;
    } else {
      out.append(v.substr(i, ch.size));
      i += ch.size;
    }
  }
  // Bytes left over mean the value was cut, which the trailing dots show.
  out += i < v.size() ? "\"..." : "\"";
  return out;
}

// Makes a plain error, whose StatusCode() is 0, unlike the 422 errors of BindSlots.
Error Fault(std::string text) { return Error("form: " + std::move(text)); }

// Matches whole spellings only, so "tRUE" and "off" are refused. "on" is what a browser sends for
// a ticked checkbox with no value of its own. When nothing matches, `out` is left untouched.
bool ParseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"on", "1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

// May write `out` even when it returns false: "12x" stores 12 before the leftover "x" is noticed.
// Callers should pass a local, as SetText does.
bool ParseInt64(std::string_view v, std::int64_t& out) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed here.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    // Without this test "+-5" would be read as -5.
    if (!v.empty() && v.front() == '-') return false;
  }
  if (v.empty()) return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // The whole text must be used up, and a number outside the 64-bit range fails through `ec`.
  return ec == std::errc() && end == v.data() + v.size();
}

// Sets the field of `slot` from the text `v`: a present empty value sets the
// zero value.
Error SetText(const fields::Slot& slot, std::string_view v) {
  // The cast of `slot.ptr` in each case relies on `info.kind` naming the member's real type, which
  // the constructors of Field guarantee.
  const fields::Info& info = *slot.info;
  switch (info.kind) {
    case fields::Kind::kString:
      // Percent escapes and multipart contents can carry any bytes, so the check belongs here, on
      // the decoded text.
      if (!text::IsValidUtf8(v)) {
        return Fault("the value of " + std::string(info.name) + " is not valid UTF-8");
      }
      static_cast<std::string*>(slot.ptr)->assign(v);
      return Error();
    case fields::Kind::kBool: {
      // Parsing goes into a local, so a refused value leaves the field as it was and an empty one
      // stores false.
      bool b = false;
      if (!v.empty() && !ParseBool(v, b)) {
        return Fault(Quote(v) + " is not a boolean (field " + std::string(info.name) + ")");
      }
      *static_cast<bool*>(slot.ptr) = b;
      return Error();
    }
    case fields::Kind::kInt64: {
      std::int64_t n = 0;
      if (!v.empty() && !ParseInt64(v, n)) {
        return Fault(Quote(v) + " is not a 64-bit decimal integer (field " +
                     std::string(info.name) + ")");
      }
      *static_cast<std::int64_t*>(slot.ptr) = n;
      return Error();
    }
  }
  return Error();
}

// The slot a form field name stands for: its form name, or its declared name
// when it has none, letters compared without regard to case.
const fields::Slot* FindForm(std::span<const fields::Slot> slots, std::string_view name) {
  // The first match wins. A field that has a form name is not found by its declared name, unless
  // the two differ only in case.
  for (const fields::Slot& s : slots) {
    std::string_view key = s.info->form_name.empty() ? s.info->name : s.info->form_name;
    if (text::IEquals(key, name)) return &s;
  }
  return nullptr;
}

// The slot of a declared name, letters compared without regard to case.
const fields::Slot* FindDeclared(std::span<const fields::Slot> slots, std::string_view name) {
  // Form names play no part here. JSON members and XML elements are looked up this way.
  for (const fields::Slot& s : slots) {
    if (text::IEquals(s.info->name, name)) return &s;
  }
  return nullptr;
}

// The last value of each named form field, set in declared order once the
// whole body has been read.
class FormValues {
 public:
  // Holds one optional per slot, at the slot's index; an empty optional means the field was not
  // sent. The slots are only viewed, so they must outlive this object.
  explicit FormValues(std::span<const fields::Slot> slots) : slots_(slots), last_(slots.size()) {}

  // Counts every field it is given, known or not, so a body of unknown names is bounded too.
  // Exactly kMaxFields fields still pass.
  Error Take(std::string_view name, std::string value) {
    if (++count_ > kMaxFields) {
      return Fault("the body has more than " + std::to_string(kMaxFields) + " fields");
    }
    if (const fields::Slot* s = FindForm(slots_, name)) {
      // FindForm returns a pointer into `slots_`, so the difference is the slot's index. A
      // repeated name overwrites the earlier value, which is then never checked: "id=x&id=5" sets
      // 5.
      last_[static_cast<std::size_t>(s - slots_.data())] = std::move(value);
    }
    return Error();
  }

  // Stops at the first value that does not fit; slots handled before it have already been written.
  Error Apply() const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // A field that was not sent keeps the value the record came with, while one sent empty is
      // set to zero, false or "".
      if (!last_[i]) continue;
      if (Error err = SetText(slots_[i], *last_[i])) return err;
    }
    return Error();
  }

 private:
  std::span<const fields::Slot> slots_;
  std::vector<std::optional<std::string>> last_;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// application/x-www-form-urlencoded

Result<std::string> DecodeComponent(std::string_view s) {
  // Building the view checks the escapes, so the decoding below works on well-formed input. With
  // the plus option "a+b%21" becomes "a b!".
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return Fail(Fault("malformed percent escape in " + Quote(s)));
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pct->decode(opts);
}

Error BindURLEncoded(std::string_view body, std::span<const fields::Slot> slots,
                     const PartSink* sink) {
  // Values are collected first and laid onto the record by Apply at the end, so a bad escape late
  // in the body changes no field.
  FormValues values(slots);
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, and the loop would read the same body
    // for ever.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped and do not count towards the field limit.
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives the value "b=c". A pair without one is a name
    // with an empty value.
    std::size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto name = DecodeComponent(raw_name);
    if (!name) return name.error();
    auto value = DecodeComponent(raw_value);
    if (!value) return value.error();
    if (sink) {
      // The sink sees each pair, even one with no matching field, and must come before Take, which
      // moves the value away. Its error ends the bind.
      if (Error err = (*sink)(Part{*name, {}, *value})) return err;
    }
    if (Error err = values.Take(*name, std::move(*value))) return err;
  }
  return values.Apply();
}

// ---------------------------------------------------------------------------
// Content-Type and Content-Disposition parameters

bool IsTokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed (they are negative) or unsigned.
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// Reads `value` as a type followed by "; name=value" parameters (values are
// tokens or quoted strings). The type comes back in lower case.
bool ParseParams(std::string_view value, std::string& type, std::vector<Param>& params) {
  // `i` only moves forward, and at the top of the parameter loop it stands on a ";".
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  skip_blanks();
  std::size_t start = i;
  while (i < value.size() && value[i] != ';') ++i;
  // An empty type is not refused here; callers compare it with what they expect.
  type = text::ToLower(TrimBlanks(value.substr(start, i - start)));
  while (i < value.size()) {
    ++i;  // the ';'
    skip_blanks();
    if (i == value.size()) break;  // a trailing ";"
    start = i;
    while (i < value.size() && IsTokenChar(value[i])) ++i;
    // No blank may stand between the name and the "=", so "a =b" is malformed.
    if (i == start || i == value.size() || value[i] != '=') return false;
    Param p{text::ToLower(value.substr(start, i - start)), ""};
    ++i;  // the '='
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next byte literal, so a quoted a\"b yields a"b and does not end at
        // the inner quote.
        if (c == '\\' && i < value.size()) c = value[i++];
        p.value.push_back(c);
      }
      if (!closed) return false;
    } else {
      start = i;
      while (i < value.size() && IsTokenChar(value[i])) ++i;
      // An unquoted value needs at least one character; a quoted one may be empty.
      if (i == start) return false;
      p.value.assign(value.substr(start, i - start));
    }
    skip_blanks();
    if (i < value.size() && value[i] != ';') return false;
    // At most 16 parameters are kept; one more makes the whole header malformed.
    if (params.size() >= 16) return false;
    params.push_back(std::move(p));
  }
  return true;
}

// The first of several parameters with the same name wins. Stored names are lower case, so `name`
// must be too.
const Param* FindParam(const std::vector<Param>& params, std::string_view name) {
  for (const Param& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// multipart/form-data (RFC 7578 on RFC 2046)

bool IsBoundaryChar(char c) {
  // A space is allowed within a boundary; BindMultipart itself refuses one at the end.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

constexpr std::size_t kMaxPartHeaders = 16;
constexpr std::size_t kMaxPartHeaderBytes = 8192;

// After a delimiter: "--" closes the body; otherwise blanks and a CRLF
// must follow. Advances `pos` past them.
enum class AfterDelimiter { kPart, kClose, kBad };

// `pos` must not lie beyond the end of `body`, or substr throws. Callers keep to this by passing
// the position just after a delimiter they found.
AfterDelimiter ReadAfterDelimiter(std::string_view body, std::size_t& pos) {
  if (body.substr(pos, 2) == "--") {
    pos += 2;
    return AfterDelimiter::kClose;
  }
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  // At the end of the body substr gives a shorter text, so a cut-off line is reported as kBad.
  if (body.substr(pos, 2) != "\r\n") return AfterDelimiter::kBad;
  pos += 2;
  return AfterDelimiter::kPart;
}

Error BindMultipart(std::string_view content_type, std::string_view body,
                    std::span<const fields::Slot> slots, const PartSink* sink) {
  std::string type;
  std::vector<Param> params;
  if (!ParseParams(content_type, type, params)) {
    return Fault("malformed multipart content type");
  }
  const Param* b = FindParam(params, "boundary");
  if (!b) return Fault("the multipart content type has no boundary");
  const std::string& boundary = b->value;
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') {
    return Fault("the multipart boundary must have 1 to 70 characters, not ending in a space");
  }
  for (char c : boundary) {
    if (!IsBoundaryChar(c)) return Fault("the multipart boundary has a forbidden character");
  }
  // The line end before "--" belongs to the delimiter, so it is not counted as the last two bytes
  // of a part's content.
  const std::string delimiter = "\r\n--" + boundary;

  // The first delimiter opens the body or follows a preamble's line end.
  std::size_t pos;
  // At the very start of the body there is no line end to match, so the delimiter is compared
  // without its first two bytes. With boundary "b" the body opens with "--b" and `pos` becomes 3.
  if (body.substr(0, delimiter.size() - 2) == std::string_view(delimiter).substr(2)) {
    pos = delimiter.size() - 2;
  } else {
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return Fault("the multipart body has no boundary");
    pos = at + delimiter.size();
  }
  FormValues values(slots);
  for (;;) {
    // Each round begins with `pos` just after a delimiter, and ends by placing it after the next
    // one.
    switch (ReadAfterDelimiter(body, pos)) {
      case AfterDelimiter::kClose:
        return values.Apply();  // an epilogue is ignored
      case AfterDelimiter::kBad:
        return Fault("malformed multipart boundary line");
      case AfterDelimiter::kPart:
        break;
    }
    // Header lines up to an empty line.
    std::string name;
    bool has_name = false;
    bool is_file = false;
    std::string filename;
    const std::size_t headers_start = pos;
    // `lines` is the number of lines read before this one. With 16 headers the empty line arrives
    // at 16 and passes; with 17 it arrives at 17 and is refused.
    for (std::size_t lines = 0;; ++lines) {
      std::size_t eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return Fault("a multipart part's header is cut off");
      if (eol - headers_start > kMaxPartHeaderBytes || lines > kMaxPartHeaders) {
        return Fault("a multipart part's header is too large");
      }
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      // `pos` is already past the empty line, so it now marks the first byte of the content.
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return Fault("malformed multipart header line " + Quote(line));
      }
      std::string_view header = line.substr(0, colon);
      for (char c : header) {
        if (!IsTokenChar(c)) return Fault("malformed multipart header line " + Quote(line));
      }
      // Other headers, such as Content-Type, only have their names checked.
      if (!text::IEquals(header, "content-disposition")) continue;
      std::string disposition;
      std::vector<Param> dparams;
      if (!ParseParams(line.substr(colon + 1), disposition, dparams)) {
        return Fault("malformed Content-Disposition " + Quote(line.substr(colon + 1)));
      }
      // The flags start over, so the last Content-Disposition of a part decides.
      has_name = false;
      is_file = false;
      if (disposition != "form-data") continue;
      if (const Param* n = FindParam(dparams, "name")) {
        name = n->value;
        // An empty name counts as none: the part reaches neither the sink nor the record, but is
        // still counted.
        has_name = !name.empty();
      }
      // A part with a file name is an uploaded file, not a form value.
      if (const Param* f = FindParam(dparams, "filename")) {
        // Browsers send an empty file name for a file input left blank; such a part is taken as an
        // ordinary value.
        is_file = !f->value.empty();
        filename = f->value;
      }
    }
    // The search also matches a longer line that merely starts like the delimiter. With boundary
    // "b" a content line "--bc" ends the part, and the next round then reports a bad boundary
    // line.
    std::size_t end = body.find(delimiter, pos);
    if (end == std::string_view::npos) {
      return Fault("the multipart body ends before its closing boundary");
    }
    // The sink receives files and plain values alike; a plain value comes with an empty file name.
    if (sink && has_name) {
      if (Error err = (*sink)(Part{name, is_file ? std::string_view(filename) : std::string_view(),
                                   body.substr(pos, end - pos)})) {
        return err;
      }
    }
    // A file's content goes to the sink alone and is never stored in a field.
    if (has_name && !is_file) {
      if (Error err = values.Take(name, std::string(body.substr(pos, end - pos)))) return err;
    } else if (Error err = values.Take("", std::string())) {
      return err;  // every part counts towards the bound
    }
    pos = end + delimiter.size();
  }
}

// ---------------------------------------------------------------------------
// application/json: one object, bound member by member as the parser reads it

class JSONHandler {
 public:
  // basic_parser reads these four limits from its handler type and stops with an error of its own
  // when one is passed.
  static constexpr std::size_t max_object_size = kMaxFields;
  static constexpr std::size_t max_array_size = kMaxFields;
  static constexpr std::size_t max_key_size = 1024;
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit JSONHandler(std::span<const fields::Slot> slots) : slots_(slots) {}

  // Set by Fail. BindJSON looks at it before the parser's error code, which says less.
  Error error;  // what the body holds that the record cannot take

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) {
    // Only the root object gets here with depth 0, since a root array is refused; `depth_` then
    // counts the open objects and arrays.
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return Nested(ec);
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return Close(); }
  bool on_array_begin(boost::json::error_code& ec) {
    if (depth_ == 0) return Fail("the JSON body is an array, not an object", ec);
    return Nested(ec);
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return Close(); }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // A long key may arrive in pieces, with on_key bringing the last. Keys of nested objects are
    // ignored, so in {"x":{"ID":5}} the inner ID sets nothing.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      // Stays in force until the next key of the root object; null means the member has no field
      // and its value is skipped.
      target_ = FindDeclared(slots_, key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (depth_ == 0) return Fail("the JSON body is a string, not an object", ec);
    // Pieces meant for a field of another kind are dropped here; on_string reports the mismatch
    // once the string ends.
    if (Member() && target_->info->kind == fields::Kind::kString) value_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (depth_ == 0) return Fail("the JSON body is a string, not an object", ec);
    if (!Member()) return true;
    if (target_->info->kind != fields::Kind::kString) return Mismatch("a string", ec);
    value_.append(s.data(), s.size());
    static_cast<std::string*>(target_->ptr)->assign(value_);  // the parser checked its UTF-8
    // Emptied for the next string member, whose pieces are appended.
    value_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  // The parser picks the callback by value: integers that fit std::int64_t come here, larger
  // positive ones go to on_uint64, and numbers with a fraction go to on_double.
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    if (depth_ == 0) return Fail("the JSON body is a number, not an object", ec);
    if (!Member()) return true;
    if (target_->info->kind != fields::Kind::kInt64) return Mismatch("a number", ec);
    *static_cast<std::int64_t*>(target_->ptr) = i;
    return true;
  }
  // Reached for values above the signed range, such as 9223372036854775808, so an integer field
  // can never take them.
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) {
    if (depth_ == 0) return Fail("the JSON body is a number, not an object", ec);
    if (!Member()) return true;
    if (target_->info->kind != fields::Kind::kInt64) return Mismatch("a number", ec);
    return Fail(
        "the JSON value of " + std::string(target_->info->name) + " does not fit a 64-bit integer",
        ec);
  }
  // The written form decides: 2.0 is refused for an integer field although its value is whole.
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) {
    if (depth_ == 0) return Fail("the JSON body is a number, not an object", ec);
    if (!Member()) return true;
    if (target_->info->kind != fields::Kind::kInt64) return Mismatch("a number", ec);
    return Fail("the JSON value of " + std::string(target_->info->name) + " is not an integer", ec);
  }
  bool on_bool(bool b, boost::json::error_code& ec) {
    if (depth_ == 0) return Fail("the JSON body is a boolean, not an object", ec);
    if (!Member()) return true;
    if (target_->info->kind != fields::Kind::kBool) return Mismatch("a boolean", ec);
    *static_cast<bool*>(target_->ptr) = b;
    return true;
  }
  // A null body binds nothing; a null member leaves its field alone.
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // True for a value that is a member of the root object with a field.
  bool Member() const { return depth_ == 1 && target_ != nullptr; }

  // An object or array is an error for a member with a field. Under an unknown member it is walked
  // through and ignored, with only its depth checked.
  bool Nested(boost::json::error_code& ec) {
    if (Member()) return Mismatch("an object or array", ec);
    if (++depth_ > kMaxDepth) return Fail("the JSON body is nested too deeply", ec);
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  // Reads `target_`, so it may be called only when Member() is true.
  bool Mismatch(std::string_view what, boost::json::error_code& ec) {
    return Fail("the JSON value of " + std::string(target_->info->name) + " is " +
                    std::string(what) + ", not " + KindText(target_->info->kind),
                ec);
  }
  static std::string KindText(fields::Kind kind) {
    switch (kind) {
      case fields::Kind::kInt64:
        return "an integer";
      case fields::Kind::kBool:
        return "a boolean";
      case fields::Kind::kString:
        return "a string";
    }
    return "";
  }
  // Returning false with `ec` set is how a handler stops the parser; the code's value is not shown
  // to the caller while `error` is set. Inside this class the name hides platform::Fail.
  bool Fail(std::string text, boost::json::error_code& ec) {
    error = Fault(std::move(text));
    ec = boost::json::make_error_code(boost::json::error::syntax);
    return false;
  }

  std::span<const fields::Slot> slots_;
  std::size_t depth_ = 0;
  const fields::Slot* target_ = nullptr;
  std::string key_;
  std::string value_;
};

Error BindJSON(std::string_view body, std::span<const fields::Slot> slots) {
  boost::json::parse_options opts;
  // One level more than the handler allows, so Nested refuses first and its message is the one
  // reported.
  opts.max_depth = kMaxDepth + 1;
  boost::json::basic_parser<JSONHandler> parser(opts, slots);
  boost::json::error_code ec;
  // The false says no more input follows, so a body that breaks off is an error. Fields are
  // written as members are read, so those before a fault are already set.
  std::size_t n = parser.write_some(false, body.data(), body.size(), ec);
  if (parser.handler().error) return parser.handler().error;
  if (ec) return Fault("malformed JSON body: " + ec.message());
  // The parser may stop right after the value; only blanks and line ends may remain.
  for (std::size_t i = n; i < body.size(); ++i) {
    char c = body[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return Fault("the JSON body goes on after its value");
    }
  }
  return Error();
}

// ---------------------------------------------------------------------------
// text/xml and application/xml: the root element's children

// The character data directly inside `e`.
std::string ElementText(pugi::xml_node e) {
  // Text inside nested elements is left out and the pieces around it are joined: a<b>x</b>c gives
  // "ac".
  std::string out;
  for (pugi::xml_node c : e.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// True when no element lies deeper than `limit` below the document.
bool WithinDepth(pugi::xml_node root, std::size_t limit) {
  // Walks the tree in a loop instead of recursing, so deep input cannot exhaust the stack. The
  // root is level 1 and text nodes count as a level, so <a><b>t</b></a> reaches 3.
  std::size_t depth = 1;
  pugi::xml_node n = root;
  for (;;) {
    if (n.first_child()) {
      n = n.first_child();
      if (++depth > limit) return false;
      continue;
    }
    // Climbs until a node has a next sibling. Stopping at `root` keeps the walk from going on to
    // the root's own siblings.
    while (n != root && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (n == root) return true;
    n = n.next_sibling();
  }
}

// The most elements, attributes and character data sections an XML body may
// hold. The document is built in memory before it is read, so this keeps a
// body of a million empty elements from costing a hundred megabytes.
constexpr std::size_t kMaxXMLNodes = 4 * kMaxFields;

// True when `body` holds at most `limit` tags, attributes and CDATA sections.
// Comments, processing instructions and a document type make no nodes.
bool WithinNodeBudget(std::string_view body, std::size_t limit) {
  // Scans the raw text without building anything. Runs of text are not counted; they lie between
  // tags, so the count of tags bounds them.
  std::size_t count = 0;
  std::size_t i = 0;
  const auto skip_past = [&](std::size_t from, std::string_view end) {
    std::size_t at = body.find(end, from);
    // A section that is never closed uses up the rest of the body; the parser reports it later.
    i = at == std::string_view::npos ? body.size() : at + end.size();
  };
  while (i < body.size()) {
    std::size_t lt = body.find('<', i);
    if (lt == std::string_view::npos) break;
    std::string_view rest = body.substr(lt);
    // This and the comment test must come before the one for "<!", which would match both.
    if (rest.starts_with("<![CDATA[")) {
      if (++count > limit) return false;
      skip_past(lt + 9, "]]>");
    } else if (rest.starts_with("<!--")) {
      skip_past(lt + 4, "-->");
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      // Only the opening is stepped over, so a "<" further inside is examined as markup of its
      // own.
      i = lt + 2;
    } else {
      // A start or end tag: one node, and one per "=" outside quotes.
      if (++count > limit) return false;
      // For <a x="1=2"> the count rises by two, one for the tag and one for the "=" outside the
      // quotes.
      std::size_t j = lt + 1;
      char quote = 0;
      for (; j < body.size(); ++j) {
        const char c = body[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++count > limit) return false;
        } else if (c == '>' || c == '<') {
          break;
        }
      }
      // A "<" that interrupts a tag is not consumed, so the next round counts it as a new one.
      i = j < body.size() && body[j] == '>' ? j + 1 : j;
    }
  }
  return true;
}

Error BindXML(std::string_view body, std::span<const fields::Slot> slots) {
  // Must come before load_buffer, which allocates the whole tree.
  if (!WithinNodeBudget(body, kMaxXMLNodes)) {
    return Fault("the XML body has more than " + std::to_string(kMaxXMLNodes) +
                 " elements, attributes and character data sections");
  }
  pugi::xml_document doc;
  // The encoding is fixed, so no byte order mark or declaration changes it. The default options
  // drop text made only of white space, so a string element holding just blanks gives "".
  pugi::xml_parse_result r =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    return Fault(std::string("malformed XML body: ") + r.description() + " at byte " +
                 std::to_string(r.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Fault("the XML body has no element");
  if (!WithinDepth(root, kMaxDepth)) return Fault("the XML body is nested too deeply");
  std::size_t count = 0;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    // Unknown child elements count too, as unknown form fields do.
    if (++count > kMaxFields) {
      return Fault("the body has more than " + std::to_string(kMaxFields) + " fields");
    }
    const fields::Slot* s = FindDeclared(slots, child.name());
    if (!s) continue;
    std::string value = ElementText(child);
    std::string_view v = value;
    // String fields keep the blanks around their text.
    if (s->info->kind != fields::Kind::kString) {
      // Numbers and flags may stand between blanks and line ends.
      while (!v.empty() && std::string_view(" \t\r\n").find(v.front()) != std::string_view::npos) {
        v.remove_prefix(1);
      }
      while (!v.empty() && std::string_view(" \t\r\n").find(v.back()) != std::string_view::npos) {
        v.remove_suffix(1);
      }
    }
    // Each element is set as it is met. A repeated one overwrites the earlier, but unlike in a
    // form, a bad earlier value already fails the bind.
    if (Error err = SetText(*s, v)) return err;
  }
  return Error();
}

}  // namespace

Error BindSlots(std::string_view content_type, std::string_view body,
                std::span<const fields::Slot> slots, const PartSink* sink) {
  content_type = TrimBlanks(content_type);
  // Types are matched by their beginning, so parameters such as "; charset=utf-8" do not get in
  // the way.
  if (text::IStartsWith(content_type, "application/x-www-form-urlencoded")) {
    return BindURLEncoded(body, slots, sink);
  }
  if (text::IStartsWith(content_type, "multipart/form-data")) {
    return BindMultipart(content_type, body, slots, sink);
  }
  // Only the two form kinds can feed a sink, so a caller that passes one gets 422 for JSON and
  // XML. This has to stand after the form kinds and before the others.
  if (sink) return Error::Status(422, "Unprocessable Entity");
  if (text::IStartsWith(content_type, "application/json")) return BindJSON(body, slots);
  if (text::IStartsWith(content_type, "text/xml") ||
      text::IStartsWith(content_type, "application/xml")) {
    return BindXML(body, slots);
  }
  // An empty or unknown content type ends here, with the record untouched.
  return Error::Status(422, "Unprocessable Entity");
}

}  // namespace platform::form
