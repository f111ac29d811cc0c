#pragma once

// The one description of a record's fields that the validator and the body
// binder both read: each field's declared name, the name it arrives under in
// a posted form (empty: matched by its declared name), its validation rules
// ("required,max=255") and the member that holds it. A record describes
// itself with a static function returning a Description:
//
//   struct TagForm {
//     std::int64_t ID = 0;
//     std::string Tag;
//     static const platform::fields::Description<TagForm>& Describe();
//   };
//   inline const platform::fields::Description<TagForm>& TagForm::Describe() {
//     static constexpr platform::fields::Field<TagForm> kFields[] = {
//         {"ID", "", "", &TagForm::ID},
//         {"Tag", "tag", "required,max=255", &TagForm::Tag},
//     };
//     static constexpr platform::fields::Description<TagForm> kDescription{"TagForm", kFields};
//     return kDescription;
//   }
//
// Members of other types are left out of the description: nothing binds or
// validates them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::fields {

// What a field holds.
enum class Kind : unsigned char { kInt64, kBool, kString };

// The kind's name as validation failures report it: "int64", "bool", "string".
constexpr std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInt64:
      return "int64";
    case Kind::kBool:
      return "bool";
    case Kind::kString:
      return "string";
  }
  return "";
}

// Everything about a field but its member.
struct Info {
  std::string_view name;       // declared name, "URL"
  std::string_view form_name;  // name in a posted form, "url"; empty: none
  std::string_view rules;      // comma-separated rules, "required,max=255"; empty: none
  Kind kind = Kind::kString;
};

// One described field of `Record`.
template <class Record>
struct Field {
  using Member = std::variant<std::int64_t Record::*, bool Record::*, std::string Record::*>;

  constexpr Field(std::string_view name, std::string_view form_name, std::string_view rules,
                  std::int64_t Record::*m)
      : info{name, form_name, rules, Kind::kInt64}, member(m) {}
  constexpr Field(std::string_view name, std::string_view form_name, std::string_view rules,
                  bool Record::*m)
      : info{name, form_name, rules, Kind::kBool}, member(m) {}
  constexpr Field(std::string_view name, std::string_view form_name, std::string_view rules,
                  std::string Record::*m)
      : info{name, form_name, rules, Kind::kString}, member(m) {}

  Info info;
  Member member;
};

// A record's type name ("TagForm", the first part of a failure's namespace)
// and its fields in declared order.
template <class Record>
struct Description {
  std::string_view type_name;
  std::span<const Field<Record>> fields;
};

// One field of one record object, with the record's type left behind: `ptr`
// points at an std::int64_t, a bool or an std::string as `info->kind` says.
struct Slot {
  const Info* info;
  void* ptr;
};
struct ConstSlot {
  const Info* info;
  const void* ptr;
};

// The fields of `record`, in declared order.
template <class Record>
std::vector<Slot> SlotsOf(Record& record) {
  const Description<Record>& d = Record::Describe();
  std::vector<Slot> out;
  out.reserve(d.fields.size());
  for (const Field<Record>& f : d.fields) {
    void* ptr = std::visit([&](auto m) -> void* { return &(record.*m); }, f.member);
    out.push_back(Slot{&f.info, ptr});
  }
  return out;
}

template <class Record>
std::vector<ConstSlot> SlotsOf(const Record& record) {
  const Description<Record>& d = Record::Describe();
  std::vector<ConstSlot> out;
  out.reserve(d.fields.size());
  for (const Field<Record>& f : d.fields) {
    const void* ptr = std::visit([&](auto m) -> const void* { return &(record.*m); }, f.member);
    out.push_back(ConstSlot{&f.info, ptr});
  }
  return out;
}

}  // namespace platform::fields
