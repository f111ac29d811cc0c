// Fuzz target: the body binder on any bytes, in each of its body kinds. The
// first byte picks the kind (url-encoded, multipart with a fixed boundary,
// JSON, XML, or a first line that is the content type itself). A bind never
// faults; a failed one leaves the record as it was; a successful one leaves
// only UTF-8 texts, and for url-encoded bodies the record written back as a
// form binds to the same record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/text.hpp"
#include "platform/form/form.hpp"

namespace {

struct Record {
  std::int64_t ID = 7;
  std::string Name = "name";
  std::string Note;
  bool On = true;

  static const platform::fields::Description<Record>& Describe() {
    using F = platform::fields::Field<Record>;
    static constexpr F kFields[] = {
        F("ID", "", "", &Record::ID),
        F("Name", "name", "", &Record::Name),
        F("Note", "note", "", &Record::Note),
        F("On", "on", "", &Record::On),
    };
    static constexpr platform::fields::Description<Record> kDescription{"Record", kFields};
    return kDescription;
  }
  friend bool operator==(const Record&, const Record&) = default;
};

std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 5;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string content_type;
  switch (kind) {
    case 0:
      content_type = "application/x-www-form-urlencoded";
      break;
    case 1:
      content_type = "multipart/form-data; boundary=b";
      break;
    case 2:
      content_type = "application/json";
      break;
    case 3:
      content_type = "text/xml";
      break;
    default: {
      std::size_t nl = body.find('\n');
      if (nl == std::string_view::npos) return 0;
      content_type = std::string(body.substr(0, nl));
      body.remove_prefix(nl + 1);
    }
  }
  Record r;
  platform::Error err = platform::form::Bind(content_type, body, r);
  if (err) {
    if (!(r == Record{})) std::abort();
    return 0;
  }
  if (!platform::text::IsValidUtf8(r.Name) || !platform::text::IsValidUtf8(r.Note)) std::abort();
  if (kind == 0) {
    std::string again = "id=" + std::to_string(r.ID) + "&name=" + Encode(r.Name) +
                        "&note=" + Encode(r.Note) + "&on=" + (r.On ? "true" : "false");
    Record back;
    back.Name = "other";
    if (platform::form::Bind(content_type, again, back) || !(back == r)) std::abort();
  }
  return 0;
}
