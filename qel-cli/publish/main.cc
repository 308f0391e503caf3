// `qel-publish FOLDER PROGRAM...`: writes a plugin registry of the given
// plugin programs into FOLDER. The build runs it when installing, so an
// installed qel has a registry of the plugins built with it; it is not
// installed itself.

#include <cstdio>
#include <filesystem>
#include <vector>

#include "qel-core/manager/publish.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qel-publish FOLDER PROGRAM...\n");
    return 2;
  }
  const std::vector<std::filesystem::path> programs(argv + 2, argv + argc);
  if (auto done = qel_core::manager::publish(argv[1], programs); !done) {
    std::fprintf(stderr, "qel-publish: %s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}
