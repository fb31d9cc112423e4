// SPDX-License-Identifier: MIT
// UUID text, as UUID= specs, -U arguments and fstab lines give it.
//
// Each input is read twice from a heap buffer of exactly its size (so a
// read past the text is a read past the buffer): as it is, and, when it has
// 36 bytes, forced into the UUID shape (dashes at 8, 13, 18 and 23, every
// other byte but a dash mapped to a hexadecimal digit of either case).
// Checked besides the sanitizers: a text that parses is 36 bytes and reads
// back, written in lower case, as the text in lower case, or is the 9-byte
// serial form XXXX-XXXX of FAT and exFAT, whose four bytes come first and
// zeros after; a text of the UUID shape parses unless it holds a dash
// anywhere else.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fsid/device_scan.h"
#include "fuzz_input.h"

namespace {

using namespace tarnwick;
using fuzz::check;

constexpr std::size_t UUID_TEXT_LENGTH = 36;
constexpr std::size_t SERIAL_TEXT_LENGTH = 9;

std::string lower_text(const Uuid& uuid) {
  char text[UUID_TEXT_LENGTH + 1];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
                uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9],
                uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
  return text;
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Parses `text` from an exact-size copy; checks the read-back.
std::optional<Uuid> parse_exact(std::string_view text) {
  std::unique_ptr<char[]> exact(new char[text.size()]);
  std::copy(text.begin(), text.end(), exact.get());
  std::optional<Uuid> uuid = uuid_from_text(std::string_view(exact.get(), text.size()));
  if (uuid && text.size() == SERIAL_TEXT_LENGTH) {
    std::string serial = lower(text);
    check(lower_text(*uuid) ==
          serial.substr(0, 4) + serial.substr(5, 4) + "-0000-0000-0000-000000000000");
  } else if (uuid) {
    check(text.size() == UUID_TEXT_LENGTH);
    check(lower_text(*uuid) == lower(text));
  }
  return uuid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  parse_exact(text);
  if (size != UUID_TEXT_LENGTH) return 0;

  static constexpr char digits[] = "0123456789abcdefABCDEF";
  std::string shaped(text);
  bool extra_dash = false;
  for (std::size_t i = 0; i < shaped.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      shaped[i] = '-';
    } else if (shaped[i] == '-') {
      extra_dash = true;
    } else {
      shaped[i] = digits[static_cast<unsigned char>(shaped[i]) % (sizeof digits - 1)];
    }
  }
  check(parse_exact(shaped).has_value() == !extra_dash);
  return 0;
}
