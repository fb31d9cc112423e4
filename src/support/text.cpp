#include "support/text.h"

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

std::string printable(std::string_view text) {
  return octal_escape(text, [](unsigned char byte) { return byte < 0x20 || byte == 0x7f; });
}

}  // namespace tarnwick
