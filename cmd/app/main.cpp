// The blog server. It takes no arguments: the settings come from the file
// named by ENV_PATH (default ../../config/.env), and the templates and static
// files are found relative to the working directory, which is cmd/app.
#include "internal/app/app.hpp"
#include "platform/core/log.hpp"

int main() {
  auto app = quillmere::app::Init();
  if (!app) {
    platform::Log(app.error().Text());
    return 1;
  }
  platform::Error err = (*app)->Run();
  platform::Log(err.Text());
  return 1;
}
