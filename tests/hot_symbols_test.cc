// The release link orders the program's functions by cmake/hot-symbols.txt, and is told not to
// warn of a name it does not find. A list made for other code (a function renamed, the library
// compiled in other batches) would only make every synth slower, without a word: here every
// name it holds must be a function of the program it was applied to.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "synth/files.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(HotSymbols, EveryFunctionTheListNamesIsInTheProgram) {
  const std::string list = QUENZEL_HOT_SYMBOLS;
  if (list.empty()) {
    GTEST_SKIP() << "this build does not order the program's functions (cmake/speed.cmake says when it does)";
  }
  const auto nm = testing_support::RunProgram("/usr/bin/nm", testing_support::SourceDir(), {}, 120,
                                              {"--defined-only", testing_support::ProgramPath()});
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::set<std::string> defined;
  std::istringstream symbols(nm.out);
  for (std::string line; std::getline(symbols, line);) defined.insert(line.substr(line.rfind(' ') + 1));

  std::istringstream names(synth::ReadFile(list));
  int listed = 0;
  std::string missing;
  int missing_count = 0;
  for (std::string name; std::getline(names, name);) {
    ++listed;
    if (defined.count(name) == 0 && missing_count++ < 5) missing += "\n  " + name;
  }
  EXPECT_GT(listed, 0);
  EXPECT_EQ(missing_count, 0) << missing_count << " of the " << listed << " names in " << list
                              << " are not functions of " << testing_support::ProgramPath()
                              << ": the list is stale; run scripts/hot-symbols.sh and commit it. The first:" << missing;
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
