#include "platform/form/form.hpp"

namespace platform::form {

Error BindSlots(std::string_view, std::string_view, std::span<const fields::Slot>) {
  return Error::Status(422, "Unprocessable Entity");
}

}  // namespace platform::form
