// SPDX-License-Identifier: MIT
#include "support/environment.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Runs the cleaning on a copy of `variables` and returns what is left, in order.
std::vector<std::string> cleaned(std::vector<std::string> variables) {
  std::vector<char*> environment;
  // The loop must take references: the pointers lead into the strings of the by-value parameter,
  // which live until the function returns. Pointers into loop copies would dangle.
  for (std::string& variable : variables) environment.push_back(variable.data());
  // The array ends with a null pointer, as environ does, and the read-back loop below relies on it
  // to stop.
  environment.push_back(nullptr);
  clean_environment(environment.data());
  std::vector<std::string> left;
  // Reading stops at the first null, so a kept variable counts only if the cleaning moved it up
  // over the removed ones. Each entry is copied into a new string before the storage goes away.
  for (char** entry = environment.data(); *entry != nullptr; ++entry) left.emplace_back(*entry);
  return left;
}

using Env = std::vector<std::string>;

struct CleaningCase {
  const char* what;
  Env given;
  Env left;
};

class CleanEnvironmentTest : public testing::TestWithParam<CleaningCase> {};

TEST_P(CleanEnvironmentTest, LeavesOnlySafeVariables) {
  EXPECT_EQ(cleaned(GetParam().given), GetParam().left) << GetParam().what;
}

// LD_ and LC_ are matched as prefixes, the other names whole: "LD_=1" goes, while "HOMEDIR=/h" and
// "LANGX=a/b" stay. For locale variables the slash is looked for in the whole entry, so "LC_X/Y=1"
// goes for the slash in its name. In "adjacent removals" three entries in a row go, which would
// catch a loop that skips the entry moved into a freed slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanEnvironmentTest,
    testing::Values(
        CleaningCase{"loader family",
                     {"LD_PRELOAD=/x.so", "LD_LIBRARY_PATH=/l", "LD_=1", "OLD_PWD=/o"},
                     {"OLD_PWD=/o"}},
        CleaningCase{"exact names only", {"PATH=/bin", "MANPATH=/m", "PATHS=p"},
                     {"MANPATH=/m", "PATHS=p"}},
        CleaningCase{"every fixed name",
                     {"_RLD_=1", "BASH_ENV=/b", "ENV=/e", "HOME=/root", "IFS= ", "KRB_CONF=/k",
                      "LIBPATH=/l", "MAIL=/m", "NLSPATH=/n", "SHELL=/bin/sh", "SHLIB_PATH=/s",
                      "TERM=xterm"},
                     {"TERM=xterm"}},
        CleaningCase{"a prefix with = is one name", {"HOMEDIR=/h", "ENVY=1", "SHELLS=2"},
                     {"HOMEDIR=/h", "ENVY=1", "SHELLS=2"}},
        CleaningCase{"case matters", {"path=/bin", "ld_preload=x"}, {"path=/bin", "ld_preload=x"}},
        CleaningCase{"locale without a slash stays",
                     {"LANG=de_DE", "LANGUAGE=de:en", "LC_ALL=C", "LC_MESSAGES=fr_FR.UTF-8"},
                     {"LANG=de_DE", "LANGUAGE=de:en", "LC_ALL=C", "LC_MESSAGES=fr_FR.UTF-8"}},
        CleaningCase{"locale with a slash goes",
                     {"LANG=../../tmp/x", "LANGUAGE=/tmp", "LC_ALL=C", "LC_MESSAGES=/tmp/m",
                      "LC_X/Y=1"},
                     {"LC_ALL=C"}},
        CleaningCase{"adjacent removals", {"A=1", "PATH=/b", "LD_X=1", "IFS=x", "B=2"},
                     {"A=1", "B=2"}},
        CleaningCase{"removals at both ends", {"LD_A=1", "KEEP=1", "LANG=/x"}, {"KEEP=1"}},
        CleaningCase{"nothing but removed ones", {"PATH=/b", "HOME=/h", "LC_ALL=/x"}, {}},
        CleaningCase{"empty", {}, {}},
        CleaningCase{"a slash in the name of another variable does not matter",
                     {"X=/y", "LANGX=a/b"}, {"X=/y", "LANGX=a/b"}}),
    [](const testing::TestParamInfo<CleaningCase>& info) {
      std::string name = info.param.what;
      // googletest does not accept spaces or signs in test names, so they become underscores:
      // "case matters" turns into "case_matters". The results must stay distinct, since duplicate
      // names are refused.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
}  // namespace tarnwick
