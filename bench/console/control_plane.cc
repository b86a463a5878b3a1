// Serves the console's exec endpoints over TLS and answers at once: sealing
// off for every machine, and every command "ran" with status 0. Prints its
// base URL on standard output, then serves until standard input closes.
// Usage: console_bench_cp <cert.pem> <key.pem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "net/server.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: console_bench_cp <cert.pem> <key.pem>\n");
    return 2;
  }
  vesk::net::ServerOptions opts;
  opts.tls = vesk::net::ServerTls{slurp(argv[1]), slurp(argv[2])};
  vesk::net::Server server(opts);
  server.Handle("/v1/machines/", [](const vesk::net::ServerRequest&) {
    return vesk::net::ServerResponse{200, {}, R"({"e2e_enabled":false,"e2e_reason":"bench"})"};
  });
  server.Handle("/v1/exec", [](const vesk::net::ServerRequest&) {
    return vesk::net::ServerResponse{200, {}, R"({"exit_code":0,"stdout":"","stderr":""})"};
  });
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "console_bench_cp: %s\n", st.error().message().c_str());
    return 1;
  }
  std::cout << server.BaseUrl() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  return 0;
}
