// SPDX-License-Identifier: MIT
#include "loop/encryption.h"

#include <regex.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/handles.h"
#include "support/messages.h"

namespace tarnwick {

namespace {

constexpr const char* CIPHER_SPEC_PATTERN = "-[[:digit:]]+$";
constexpr const char* PROC_CRYPTO = "/proc/crypto";
constexpr const char* PROC_CRYPTO_CIPHER = "/proc/crypto/cipher";
// Lines of the /proc cipher descriptions are read in pieces of at most this
// many characters; the kernel's own lines are far shorter.
constexpr std::size_t CRYPTO_LINE_MAX = 2047;
constexpr std::size_t CIPHER_PATH_MAX = 4096;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// Matches a scanf-style literal, in which each space stands for any run of
// white space (or none), at the start of `line`; returns the rest.
std::optional<std::string_view> match_literal(std::string_view line, std::string_view literal) {
  for (char expected : literal) {
    if (expected == ' ') {
      line = skip_space(line);
    } else if (line.empty() || line.front() != expected) {
      return std::nullopt;
    } else {
      line.remove_prefix(1);
    }
  }
  return line;
}

// A "%s" conversion: the next run of non-space characters, absent when none.
std::optional<std::string_view> scan_word(std::string_view text) {
  text = skip_space(text);
  std::size_t length = 0;
  while (length < text.size() && !is_space(text[length])) ++length;
  if (length == 0) return std::nullopt;
  return text.substr(0, length);
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// A "%d" (base 10) or "%i" (base 0: from the prefix) conversion, held
// within 62 bits; the callers narrow it as the field they fill needs.
std::optional<std::int64_t> scan_int(std::string_view text, int base) {
  text = skip_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (base == 0) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
      if (text.empty() || digit_value(text.front()) >= 16) return 0;
    } else if (!text.empty() && text.front() == '0') {
      base = 8;
    } else {
      base = 10;
    }
  }
  constexpr std::int64_t limit = std::int64_t{1} << 62;
  std::int64_t value = 0;
  std::size_t used = 0;
  for (; used < text.size() && digit_value(text[used]) < base; ++used) {
    // Held before the multiply: limit * base itself would not fit.
    int digit = digit_value(text[used]);
    value = value > (limit - digit) / base ? limit : value * base + digit;
  }
  if (used == 0) return std::nullopt;
  return negative ? -value : value;
}

// A key size of /proc/crypto, clamped to an int.
int clamp_to_int(std::int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::optional<std::int64_t> scan_labelled_int(std::string_view line, std::string_view label, int base) {
  std::optional<std::string_view> rest = match_literal(line, label);
  if (!rest) return std::nullopt;
  return scan_int(*rest, base);
}

// The NUL-terminated text of a fixed-size name field, never reading past it.
std::string field_text(const void* field, std::size_t size) {
  const auto* bytes = static_cast<const char*>(field);
  return std::string(bytes, strnlen(bytes, size));
}

void print_invalid_cipher(const std::string& name) {
  std::fprintf(stderr, _("Invalid cipher \"%s\"\n"), name.c_str());
}

void print_invalid_key_length(std::uint32_t key_size, const std::string& name) {
  std::fprintf(stderr, _("Invalid key length (%d) for %s cipher\n"), static_cast<int>(key_size),
               name.c_str());
}

}  // namespace

bool is_all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

LoopResult parse_encryption(const std::optional<std::string>& value, LoopStatus64& status) {
  if (!value || value->empty()) {
    status.lo_encrypt_type = LOOP_CRYPT_NONE;
    status.lo_encrypt_key_size = 0;
    return LoopResult::done();
  }
  if (is_all_digits(*value)) {
    // The kernel refuses types it does not know; a number too large for the
    // field is held at the largest one so that it is refused too.
    std::uint64_t type = 0;
    for (char c : *value) {
      type = type * 10 + static_cast<std::uint64_t>(c - '0');
      if (type > UINT32_MAX) type = UINT32_MAX;
    }
    status.lo_encrypt_type = static_cast<std::uint32_t>(type);
    return LoopResult::done();
  }

  status.lo_encrypt_type = LOOP_CRYPT_CRYPTOAPI;
  regex_t pattern;
  int compiled = regcomp(&pattern, CIPHER_SPEC_PATTERN, REG_EXTENDED);
  if (compiled != 0) {
    char reason[256];
    regerror(compiled, &pattern, reason, sizeof reason);
    std::fprintf(stderr, "%s%s\n", _("RE error: "), reason);
    return LoopResult::failed();
  }
  regmatch_t match[1];
  int matched = regexec(&pattern, value->c_str(), 1, match, 0);
  regfree(&pattern);
  if (matched != 0) {
    std::fputs(_("You must specify a key size (in bits) for use with CryptoAPI encryption.\n"),
               stderr);
    return LoopResult::failed();
  }

  auto minus = static_cast<std::size_t>(match[0].rm_so);
  std::uint64_t bits = 0;
  for (std::size_t i = minus + 1; i < value->size(); ++i) {
    bits = bits * 10 + static_cast<std::uint64_t>((*value)[i] - '0');
    // Keeps the byte count printable as a positive int in the messages.
    if (bits > static_cast<std::uint64_t>(INT_MAX) * 8) bits = static_cast<std::uint64_t>(INT_MAX) * 8;
  }
  status.lo_encrypt_key_size = static_cast<std::uint32_t>(bits / 8);
  copy_bounded(status.lo_crypt_name, std::string_view(*value).substr(0, minus),
               sizeof status.lo_crypt_name);
  return LoopResult::done();
}

bool check_cipher_proc_crypto(const LoopStatus64& status) {
  return check_cipher_crypto_list(status, PROC_CRYPTO);
}

bool check_cipher_crypto_list(const LoopStatus64& status, const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return true;
  UniqueFile list(std::fopen(path.c_str(), "re"));
  if (!list) return true;

  // The kernel lists a cipher by its bare name; the mode after a "-" is not
  // part of it (serpent-cbc is listed as serpent).
  std::string name = field_text(status.lo_crypt_name, sizeof status.lo_crypt_name);
  name = name.substr(0, name.find('-'));

  bool found = false;
  int min_key_size = 0;
  int max_key_size = 0;
  char buffer[CRYPTO_LINE_MAX + 1];
  while (std::fgets(buffer, sizeof buffer, list.get()) != nullptr) {
    std::string_view line(buffer);
    if (std::optional<std::string_view> rest = match_literal(line, "name :")) {
      if (std::optional<std::string_view> block = scan_word(*rest)) {
        if (*block == name) {
          found = true;
        } else if (found) {
          break;
        }
        continue;
      }
    }
    // Only the cipher's own block speaks for it: the sizes of a block before
    // it belong to another algorithm.
    if (!found) continue;
    if (auto size = scan_labelled_int(line, "min keysize :", 10)) min_key_size = clamp_to_int(*size);
    if (auto size = scan_labelled_int(line, "max keysize :", 10)) max_key_size = clamp_to_int(*size);
  }
  list.reset();

  if (!found) {
    print_invalid_cipher(name);
    return false;
  }
  std::uint32_t key_size = status.lo_encrypt_key_size;
  if (key_size < static_cast<std::uint32_t>(min_key_size) ||
      key_size > static_cast<std::uint32_t>(max_key_size)) {
    print_invalid_key_length(key_size, name);
    return false;
  }
  return true;
}

bool check_cipher_proc_dir(const LoopStatusOld& status) {
  return check_cipher_directory(status, PROC_CRYPTO_CIPHER);
}

bool check_cipher_directory(const LoopStatusOld& status, const std::string& directory) {
  struct stat info;
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;

  std::string name = field_text(status.lo_name, sizeof status.lo_name);
  // The name comes from the command line or /etc/fstab; it names a file in
  // the cipher directory and never a path elsewhere.
  std::string path = directory + "/" + name;
  UniqueFile cipher;
  if (name.find('/') == std::string::npos && path.size() <= CIPHER_PATH_MAX)
    cipher.reset(std::fopen(path.c_str(), "re"));
  if (!cipher) {
    print_invalid_cipher(name);
    return false;
  }
  // A mask is a bit set: wider values keep their low 32 bits.
  std::uint32_t mask = 0;
  char buffer[CRYPTO_LINE_MAX + 1];
  while (std::fgets(buffer, sizeof buffer, cipher.get()) != nullptr) {
    if (auto value = scan_labelled_int(buffer, "keysize_mask :", 0))
      mask = static_cast<std::uint32_t>(*value);
  }
  cipher.reset();

  auto key_size = static_cast<std::uint32_t>(status.lo_encrypt_key_size);
  if (((mask >> ((key_size - 1) & 31U)) & 1U) == 0) {
    print_invalid_key_length(key_size, name);
    return false;
  }
  return true;
}

}  // namespace tarnwick
