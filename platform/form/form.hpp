#pragma once

// Lays a request body onto a described record (platform/core/fields.hpp).
//
// The content type, lower-cased and compared by its beginning, selects the
// decoder:
//   application/x-www-form-urlencoded, multipart/form-data
//       form fields, names matched without regard to case against the form
//       names of the record's fields; a field without a form name is matched
//       by its declared name. Unknown names are ignored, the last of repeated
//       names counts, and a present empty value sets the zero value.
//   application/json
//       one object whose keys are matched, without regard to case, against
//       the declared names; a null value leaves the field as it was.
//   text/xml, application/xml
//       one root element whose child elements are matched, without regard to
//       case, against the declared names.
//   anything else, or none: the status error 422.
// Texts are taken unchanged and must be UTF-8. Booleans are "on", "1", "t",
// "T", "TRUE", "true", "True" or "0", "f", "F", "FALSE", "false", "False";
// integers are decimal digits with an optional sign, within 64 bits. Any
// other value, a malformed body, more than kMaxFields fields or nesting
// deeper than kMaxDepth fails with a plain error saying what was wrong; the
// record is then left as it was. Fields the body does not name keep their
// values.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/fields.hpp"

namespace platform::form {

inline constexpr std::size_t kMaxFields = 1000;
inline constexpr std::size_t kMaxDepth = 32;

// One field of a form body as it arrived: its name, for an uploaded file its
// (non-empty) file name as the client gave it, and its value (a file's
// bytes). Valid only during the call it is handed to.
struct Part {
  std::string_view name;
  std::string_view filename;
  std::string_view value;
};

// Told of every named field of a form body, in the body's order (repeated
// names each time, files included); an error it returns ends the binding
// with that error.
using PartSink = std::function<Error(const Part&)>;

// Bind on the record's fields, type left behind. With a `sink`, only form
// bodies (url-encoded, multipart) are taken, and each field is also handed
// to the sink; other content types fail with the status error 422.
Error BindSlots(std::string_view content_type, std::string_view body,
                std::span<const fields::Slot> slots, const PartSink* sink = nullptr);

template <class Record>
Error Bind(std::string_view content_type, std::string_view body, Record& record) {
  Record copy = record;
  std::vector<fields::Slot> slots = fields::SlotsOf(copy);
  Error err = BindSlots(content_type, body, slots);
  if (!err) record = std::move(copy);
  return err;
}

// Bind, and every field of the form body handed to `sink` as well (the
// fields a record cannot hold: repeated check boxes, uploaded files).
template <class Record>
Error BindForm(std::string_view content_type, std::string_view body, Record& record,
               const PartSink& sink) {
  Record copy = record;
  std::vector<fields::Slot> slots = fields::SlotsOf(copy);
  Error err = BindSlots(content_type, body, slots, &sink);
  if (!err) record = std::move(copy);
  return err;
}

}  // namespace platform::form
