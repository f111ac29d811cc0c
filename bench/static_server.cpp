// Serves the files of one directory with the server's static file handler,
// for the side-by-side comparison with nginx (bench/static_vs_nginx.sh).
//   static_server ROOT PORT [THREADS]
// THREADS 0 (the default) takes the CPUs the process may run on.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/middleware.hpp"
#include "platform/http/server.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT PORT [THREADS]\n", argv[0]);
    return 2;
  }
  platform::http::Settings settings;
  settings.threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  platform::http::Server server(std::move(settings));
  server.Use("/", platform::http::Static(argv[1]), {"GET", "HEAD"});
  platform::Error err = server.Listen(std::string(":") + argv[2]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
