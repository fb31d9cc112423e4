// SPDX-License-Identifier: MIT
// The start-up cleaning of the environment, over an environment array made
// from the input (entries separated by NUL bytes); the process's own
// environment is never touched.
//
// Checked besides the sanitizers: what is left is the same entries, in the
// same order, as given (none changed, none added); each entry is judged by
// itself, so the array given in reverse order leaves the same entries in
// reverse; cleaning twice removes nothing more; no loader variable (LD_*),
// PATH, IFS, or locale variable holding a "/" is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "support/environment.h"
#include "support/text.h"

namespace {

using namespace tarnwick;
using fuzz::check;

// Cleans a null-terminated copy of `entries` (pointers into them) and
// returns what is left.
std::vector<char*> cleaned(const std::vector<char*>& entries) {
  std::vector<char*> environment = entries;
  environment.push_back(nullptr);
  clean_environment(environment.data());
  std::vector<char*> left;
  for (char** entry = environment.data(); *entry != nullptr; ++entry) left.push_back(*entry);
  return left;
}

bool is_kept_in_order(const std::vector<char*>& left, const std::vector<char*>& given) {
  auto from = given.begin();
  for (char* entry : left) {
    from = std::find(from, given.end(), entry);
    if (from == given.end()) return false;
    ++from;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::vector<std::string> texts;
  while (!input.empty()) texts.push_back(input.field('\0'));
  std::vector<char*> given;
  for (std::string& text : texts) given.push_back(text.data());

  std::vector<char*> left = cleaned(given);
  check(is_kept_in_order(left, given));
  check(cleaned(left) == left);
  std::vector<char*> reversed(given.rbegin(), given.rend());
  std::vector<char*> left_reversed = cleaned(reversed);
  std::reverse(left_reversed.begin(), left_reversed.end());
  check(left_reversed == left);
  for (char* entry : left) {
    std::string_view text = entry;
    check(!starts_with(text, "LD_") && !starts_with(text, "PATH=") && !starts_with(text, "IFS="));
    bool locale = starts_with(text, "LANG=") || starts_with(text, "LANGUAGE=") || starts_with(text, "LC_");
    check(!locale || text.find('/') == std::string_view::npos);
  }
  clean_environment(nullptr);
  return 0;
}
