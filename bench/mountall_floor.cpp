// The floor of the mount-all benchmark: one mount(2) per line of a list of
// mount points, with the flag word the command uses, and nothing else (no
// tables, no lock, no record).
#include <sys/mount.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mountall_floor LIST\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  std::string node;
  while (std::getline(list, node)) {
    if (mount("none", node.c_str(), "tmpfs", 0xC0ED0000, "") != 0) {
      std::perror(node.c_str());
      return 1;
    }
  }
  return 0;
}
