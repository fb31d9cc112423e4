// The floor of the mount-all benchmark: for each line of a list of mount
// points, one mount(2) with the flag word the command uses and, as the
// command records it, the mtab lock taken (a per-process file, its record
// lock, the link to /etc/mtab~), one line appended to /etc/mtab and the
// lock released. No tables read, no options parsed, no names resolved.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The lock as the command takes it: the record lock goes on before the
// link gives the file its public name, and is kept until the release.
// Returns the descriptor that holds it, or -1.
int lock_table(const char* own) {
  int fd = open(own, O_WRONLY | O_CREAT | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  fcntl(fd, F_SETLK, &lock);
  bool linked = link(own, "/etc/mtab~") == 0;
  unlink(own);
  if (linked) return fd;
  close(fd);
  return -1;
}

bool append(const std::string& line) {
  int fd = open("/etc/mtab", O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mountall_floor LIST\n");
    return 2;
  }
  char own[32];
  std::snprintf(own, sizeof own, "/etc/mtab~%d", static_cast<int>(getpid()));
  std::ifstream list(argv[1]);
  std::string node;
  while (std::getline(list, node)) {
    if (mount("none", node.c_str(), "tmpfs", 0xC0ED0000, "") != 0) {
      std::perror(node.c_str());
      return 1;
    }
    int held = lock_table(own);
    if (held < 0 || !append("none " + node + " tmpfs rw 0 0\n") || unlink("/etc/mtab~") != 0) {
      std::perror("/etc/mtab");
      return 1;
    }
    close(held);
  }
  return 0;
}
