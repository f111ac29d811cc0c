// The administration's form records and error maps as templates see them.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/dto/dto.hpp"

namespace quillmere::dto {
namespace {

using platform::view::Value;

// The described fields of a form (Form::Describe) by their declared names:
// integers and flags as they are, texts borrowed from the record.
template <class Form>
bool DescribedField(const Form& form, std::string_view name, Value& out) {
  // A scan in the order of the description; the first field with the name wins, and its type
  // decides how it is handed out.
  for (const auto& f : Form::Describe().fields) {
    if (f.info.name != name) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(form.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // Borrowed from `form`, which therefore has to outlive `out`; both record classes
            // below hold their form for that reason.
            out.SetBorrow(form.*member);
          } else if constexpr (std::is_same_v<T, bool>) {
            out.SetBool(form.*member);
          } else {
            // Whatever is neither text nor flag lands here, so a described member of a new kind
            // needs its own branch unless it is an integer.
            out.SetInt(form.*member);
          }
        },
        f.member);
    return true;
  }
  return false;
}

// Owns its copy of the form, so the texts lent out by Field stay valid as long as the record does.
class TagFormRecord final : public platform::view::Record {
 public:
  explicit TagFormRecord(models::TagForm form) : form_(std::move(form)) {}

  bool Field(std::string_view name, Value& out) const override {
    return DescribedField(form_, name, out);
  }

 private:
  models::TagForm form_;
};

// Shares the form and converts its tags once, on construction. Field then serves "Tags" from that
// map and the rest from the form itself, so a later change to the form's Tags would not show. The
// pointer must not be null, which ToValue checks first.
class ArticleFormRecord final : public platform::view::Record {
 public:
  explicit ArticleFormRecord(std::shared_ptr<const models::ArticleForm> form)
      : form_(std::move(form)) {
    platform::view::Map tags;
    // The keys become decimal text, so the tag with ID 7 is found under "7".
    for (const auto& [id, on] : form_->Tags) tags.emplace(std::to_string(id), Value(on));
    tags_ = Value(std::move(tags));
  }

  bool Field(std::string_view name, Value& out) const override {
    if (name == "Tags") {
      out = tags_;
      return true;
    }
    return DescribedField(*form_, name, out);
  }

 private:
  std::shared_ptr<const models::ArticleForm> form_;
  Value tags_;
};

}  // namespace

Value ToValue(models::TagForm form) {
  return Value(std::make_shared<const TagFormRecord>(std::move(form)));
}

Value ToValue(std::shared_ptr<const models::ArticleForm> form) {
  // The record's constructor dereferences the form, so a null one has to stop here; the template
  // gets a default Value.
  if (!form) return Value();
  return Value(std::make_shared<const ArticleFormRecord>(std::move(form)));
}

Value ToValue(const std::map<std::string, std::string>& errors) {
  platform::view::Map out;
  for (const auto& [ns, message] : errors) out.emplace(ns, Value(message));
  return Value(std::move(out));
}

}  // namespace quillmere::dto
