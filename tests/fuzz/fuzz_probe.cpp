// The superblock probe over arbitrary images, as a hostile medium would
// present them: it must end, and read nothing beyond the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fsid/byte_source.h"
#include "fsid/probe.h"

namespace {

int kernel_lists_everything(std::string_view) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::MemorySource source(tarnwick::Bytes(data, size));
  // Page sizes below, at and above the swap window's bounds.
  for (std::size_t page_size : {4096u, 16384u, 65536u}) {
    tarnwick::probe_source(source, {page_size, kernel_lists_everything});
  }
  tarnwick::udf_walk(source);
  return 0;
}
