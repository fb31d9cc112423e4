// SPDX-License-Identifier: MIT
// Writes the test guest's initramfs: a "newc" cpio archive, as the kernel
// unpacks it into its root file system before running /init (the driver
// compresses it; the kernel takes it either way).
//
//   initramfs_writer OUTPUT MANIFEST
//
// MANIFEST has one entry per line, fields separated by tabs:
//   dir   PATH MODE
//   file  PATH MODE SOURCE       (SOURCE: a file of the host, read whole)
//   node  PATH MODE c|b MAJOR MINOR
// PATH is absolute inside the guest, MODE octal permission bits. Directories
// above a PATH that the manifest does not list are added with mode 0755,
// before the entry, since the kernel creates nothing on its own. Everything
// belongs to root. Exits 0 when OUTPUT was written, 1 with a message if not.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/handles.h"

namespace {

struct Entry {
  std::string path;  // without the leading "/", as the kernel expects
  unsigned mode = 0;  // file type and permission bits
  unsigned rdev_major = 0;
  unsigned rdev_minor = 0;
  std::string data;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "initramfs_writer: %s\n", message.c_str());
  std::exit(1);
}

class Archive {
 public:
  explicit Archive(const std::string& path) : out_(std::fopen(path.c_str(), "wb")), name_(path) {
    if (!out_) fail("cannot write " + path + ": " + std::strerror(errno));
  }

  void add(const Entry& entry) {
    // One inode number per entry: the kernel links entries that share one.
    char header[111];
    std::snprintf(header, sizeof header,
                  "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X",
                  ++inode_, entry.mode, 0u, 0u, S_ISDIR(entry.mode) ? 2u : 1u, 0u,
                  entry.data.size(), 0u, 0u, entry.rdev_major, entry.rdev_minor,
                  entry.path.size() + 1, 0u);
    put(header, 110);
    put(entry.path.c_str(), entry.path.size() + 1);
    pad();
    put(entry.data.data(), entry.data.size());
    pad();
  }

  // The trailer entry, then the file's end; returns false on error.
  bool finish() {
    Entry trailer;
    trailer.path = "TRAILER!!!";
    add(trailer);
    return out_.reset() == 0;
  }

 private:
  void put(const char* data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, out_.get()) != size)
      fail("write error on " + name_);
    offset_ += size;
  }
  // Headers and file data both start on a 4-byte boundary.
  void pad() {
    static const char zeros[4] = {};
    put(zeros, (4 - offset_ % 4) % 4);
  }

  tarnwick::UniqueFile out_;
  std::string name_;
  unsigned inode_ = 0;
  size_t offset_ = 0;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

unsigned parse_number(const std::string& text, int base, const std::string& line) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, base);
  if (text.empty() || *end != '\0' || errno != 0 || value > 07777777u)
    fail("bad number in manifest line: " + line);
  return static_cast<unsigned>(value);
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path);
  return data;
}

Entry parse_entry(const std::string& line) {
  std::vector<std::string> fields = split_tabs(line);
  if (fields.size() < 3 || fields[1].size() < 2 || fields[1][0] != '/' ||
      fields[1].find("/../") != std::string::npos || fields[1].ends_with("/.."))
    fail("bad manifest line: " + line);
  Entry entry;
  entry.path = fields[1].substr(1);
  unsigned permissions = parse_number(fields[2], 8, line) & 07777;
  if (fields[0] == "dir" && fields.size() == 3) {
    entry.mode = S_IFDIR | permissions;
  } else if (fields[0] == "file" && fields.size() == 4) {
    entry.mode = S_IFREG | permissions;
    entry.data = read_whole(fields[3]);
  } else if (fields[0] == "node" && fields.size() == 6 && (fields[3] == "c" || fields[3] == "b")) {
    entry.mode = (fields[3] == "c" ? S_IFCHR : S_IFBLK) | permissions;
    entry.rdev_major = parse_number(fields[4], 10, line);
    entry.rdev_minor = parse_number(fields[5], 10, line);
  } else {
    fail("bad manifest line: " + line);
  }
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: initramfs_writer OUTPUT MANIFEST\n");
    return 2;
  }
  std::ifstream manifest(argv[2]);
  if (!manifest) fail(std::string("cannot read ") + argv[2]);

  Archive archive(argv[1]);
  std::set<std::string> present;
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    Entry entry = parse_entry(line);
    for (size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      std::string parent = entry.path.substr(0, slash);
      if (present.insert(parent).second) {
        Entry directory;
        directory.path = parent;
        directory.mode = S_IFDIR | 0755;
        archive.add(directory);
      }
    }
    if (!present.insert(entry.path).second) {
      // A directory may have come in already as the parent of an earlier entry.
      if (S_ISDIR(entry.mode)) continue;
      fail("listed twice: /" + entry.path);
    }
    archive.add(entry);
  }
  if (!archive.finish()) fail(std::string("write error on ") + argv[1]);
  return 0;
}
