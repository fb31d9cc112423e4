// SPDX-License-Identifier: MIT
#include "driver/proc_title.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "support/text.h"

namespace tarnwick {

namespace {

// Longest title formatted; longer requests are ignored, not cut.
constexpr std::size_t TITLE_LIMIT = 2048;

char** title_argv = nullptr;
std::size_t title_length = 0;  // bytes of the area before its final NUL
bool title_enabled = false;

}  // namespace

void proc_title_init(int argc, char** argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  std::size_t count = 0;
  while (environ[count] != nullptr) ++count;

  // The area is measured over the original strings, and only as far as they
  // lie back to back: the kernel places them so, but a string elsewhere (or
  // after a gap we cannot vouch for) would let the title overwrite memory
  // that is not ours.
  char* start = argv[0];
  char* end = argv[0] + std::strlen(argv[0]) + 1;
  bool contiguous = true;
  for (int i = 1; i < argc && contiguous; ++i) {
    if (argv[i] != end) {
      contiguous = false;
      break;
    }
    end = argv[i] + std::strlen(argv[i]) + 1;
  }
  // clean_environment removed entries in place, so kept strings may follow
  // each other with the removed ones between them; those bytes were the
  // kernel's environment strings as well. A string below the end so far is
  // not part of that block and ends the area.
  for (std::size_t i = 0; i < count && contiguous; ++i) {
    if (environ[i] < end) break;
    end = environ[i] + std::strlen(environ[i]) + 1;
  }

  // The environment moves out of the area into one block: the pointers,
  // then the strings. Allocated without the new-handler (this runs before it
  // is installed); a failure only disables the facility, and the
  // environment in use stays valid.
  std::size_t bytes = (count + 1) * sizeof(char*);
  for (std::size_t i = 0; i < count; ++i) bytes += std::strlen(environ[i]) + 1;
  char** copy = static_cast<char**>(::operator new(bytes, std::nothrow));
  if (copy == nullptr) return;
  char* strings = reinterpret_cast<char*>(copy + count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t size = std::strlen(environ[i]) + 1;
    std::memcpy(strings, environ[i], size);
    copy[i] = strings;
    strings += size;
  }
  copy[count] = nullptr;
  environ = copy;

  title_argv = argv;
  title_length = static_cast<std::size_t>(end - start) - 1;
  title_enabled = true;
}

void proc_title_set(const char* prefix, const char* text) {
  if (!title_enabled) return;
  if (std::strlen(prefix) + std::strlen(text) + 5 > TITLE_LIMIT) return;
  std::string title = concat({prefix, " -- ", text});
  std::size_t length = title.size();
  std::size_t room = title_length >= 2 ? title_length - 2 : 0;
  if (length > room) length = room;
  std::memset(title_argv[0], 0, title_length);
  std::memcpy(title_argv[0], title.data(), length);
  title_argv[1] = nullptr;
}

}  // namespace tarnwick
