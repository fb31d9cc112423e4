// SPDX-License-Identifier: MIT
#include "support/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarnwick {

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string result;
  result.reserve(size);
  for (std::string_view piece : pieces) result += piece;
  return result;
}

std::optional<std::string> join_options(const std::optional<std::string>& first,
                                        const std::optional<std::string>& second) {
  if (first && second) return concat({*first, ",", *second});
  if (first) return first;
  return second;
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  // strtoull alone would take a sign, leading blanks and trailing junk.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
  // Stopping early means junk: "08" is read as octal, ends at the 8 and is refused, while "010"
  // gives 8. errno catches values beyond 64 bits.
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> parse_decimal_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {
constexpr auto is_control = [](unsigned char byte) { return byte < 0x20 || byte == 0x7f; };
}  // namespace

std::string printable(std::string_view text) { return octal_escape(text, is_control); }

namespace {

// Where the next control byte of `text` is, from `from` on (text.size()
// when there is none): eight bytes a step, for the listing of a large table.
std::size_t next_control(std::string_view text, std::size_t from) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = ones * 0x80;
  for (;;) {
    for (; from + 8 <= text.size(); from += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + from, 8);
      // Bytes below 0x20, and bytes equal to 0x7f; a match may be a false
      // one, which the look byte by byte below passes over.
      std::uint64_t low = (word - ones * 0x20) & ~word & highs;
      std::uint64_t del = word ^ (ones * 0x7f);
      if ((low | ((del - ones) & ~del & highs)) != 0) break;
    }
    std::size_t stop = std::min(from + 8, text.size());
    for (; from < stop; ++from)
      if (is_control(static_cast<unsigned char>(text[from]))) return from;
    if (from >= text.size()) return text.size();
  }
}

}  // namespace

void append_printable(std::string& out, std::string_view text) {
  std::size_t at = out.size();
  out.resize(at + 4 * text.size());
  out.resize(static_cast<std::size_t>(put_printable(out.data() + at, text) - out.data()));
}

char* put_printable(char* out, std::string_view text) {
  static constexpr char digits[] = "01234567";
  std::size_t plain = 0;
  for (;;) {
    std::size_t control = next_control(text, plain);
    std::memcpy(out, text.data() + plain, control - plain);
    out += control - plain;
    if (control == text.size()) return out;
    unsigned char byte = static_cast<unsigned char>(text[control]);
    *out++ = '\\';
    *out++ = digits[(byte >> 6) & 7];
    *out++ = digits[(byte >> 3) & 7];
    *out++ = digits[byte & 7];
    plain = control + 1;
  }
}

char* put_printable(char* out, std::string_view text, const char* readable) {
#if defined(__SSE2__)
  const std::size_t steps = (text.size() + 15) / 16;
  if (readable >= text.data() && static_cast<std::size_t>(readable - text.data()) >= 16 * steps) {
    const __m128i highest_control = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (std::size_t step = 0; step < steps; ++step) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + 16 * step));
      // Bytes up to 0x1f (an unsigned minimum equal to the byte) and 0x7f.
      __m128i controls = _mm_or_si128(
          _mm_cmpeq_epi8(_mm_min_epu8(chunk, highest_control), chunk), _mm_cmpeq_epi8(chunk, del));
      unsigned found = static_cast<unsigned>(_mm_movemask_epi8(controls));
      std::size_t valid = std::min<std::size_t>(16, text.size() - 16 * step);
      if ((found & ((1u << valid) - 1)) != 0) {
        // The rest, from this step on, byte by byte.
        return put_printable(out + 16 * step, text.substr(16 * step));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * step), chunk);
    }
    return out + text.size();
  }
#else
  (void)readable;
#endif
  return put_printable(out, text);
}

std::optional<std::string> option_value(std::string_view options, std::string_view name) {
  std::optional<std::string> value;
  for_each_item(options, ',', [&](std::string_view item) {
    // The '=' must follow the name at once, so "username=x" is not taken for "user"; later matches
    // overwrite earlier ones.
    if (item.size() > name.size() && starts_with(item, name) && item[name.size()] == '=')
      value = std::string(item.substr(name.size() + 1));
  });
  return value;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the usual table: the one before the previous is what a
  // swap of two neighbours looks back to.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      std::size_t best = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        best = std::min(best, before[j - 2] + 1);
      current[j] = best;
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string_view> nearest_word(std::string_view typed,
                                             const std::vector<std::string_view>& words) {
  // Short words are too near each other ("ro", "rw", "dev") for a slip to
  // name one of them.
  constexpr std::size_t SHORTEST = 4;
  if (typed.size() < SHORTEST) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::string_view word : words) {
    if (word == typed) return std::nullopt;
    if (word.size() + 1 < typed.size() || typed.size() + 1 < word.size()) continue;
    if (edit_distance(typed, word) != 1) continue;
    if (found && *found != word) return std::nullopt;
    found = word;
  }
  return found;
}

}  // namespace tarnwick
