// SPDX-License-Identifier: MIT
// The superblock probe over arbitrary images, as a hostile medium would
// present them: it must end, and read nothing beyond the bytes it was given.
//
// Each input is probed twice: as an image of its own, and scattered over
// the windows the probe reads (the first byte choosing the image size, the
// rest filling the windows in order), so that short inputs reach the later
// stages and the UDF walk too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fsid/byte_source.h"
#include "fsid/probe.h"

namespace {

int kernel_lists_everything(std::string_view) { return 1; }

struct Region {
  std::size_t offset;
  std::size_t length;
};

// Stage windows, the swap signatures of 4096- and 8192-byte pages, then the
// UDF descriptors that follow block 16, then the btrfs superblock at 64 KiB
// (the later reiserfs window and more).
constexpr Region REGIONS[] = {{0, 576},    {576, 448},         {1024, 228}, {3072, 512},
                              {4086, 10},  {8182, 10},         {8192, 1376},
                              {32768, 2048 * 17}, {65536, 72}};
// Sizes that end inside a stage, just past one, and well past all; the
// short ones still reach the stages of today's formats (squashfs at 0,
// EROFS and F2FS at 1024).
constexpr std::size_t SIZES[] = {0,     30,    575,   576,   1000,  1028,  8192,
                                 34816, 65599, 65600, 65607, 65608, 131072};

void probe_all_page_sizes(tarnwick::Bytes image) {
  tarnwick::MemorySource source(image);
  // Page sizes below, at and above the swap window's bounds.
  for (std::size_t page_size : {4096u, 16384u, 65536u}) {
    tarnwick::probe_source(source, {page_size, kernel_lists_everything});
  }
  tarnwick::udf_walk(source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  probe_all_page_sizes(tarnwick::Bytes(data, size));
  if (size == 0) return 0;

  std::vector<std::uint8_t> image(SIZES[data[0] % std::size(SIZES)], 0);
  std::size_t from = 1;
  for (const Region& region : REGIONS) {
    if (from >= size || region.offset >= image.size()) break;
    std::size_t count = std::min({region.length, size - from, image.size() - region.offset});
    std::copy(data + from, data + from + count, image.begin() + region.offset);
    from += count;
  }
  probe_all_page_sizes(image);
  return 0;
}
