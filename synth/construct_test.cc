// The construct tree's own rules: identifiers, and the trace lines of annotations.
#include "synth/construct.h"

#include <gtest/gtest.h>

#include <regex>

#include "synth/app.h"
#include "synth/error.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(Construct, IdentifiersAreCleanedAndCheckedAgainstTheirSiblings) {
  testing_support::TempDir outdir;
  App app(AppOptions{.outdir = outdir.path()});
  auto* stack = new Construct(app, "a/b");
  EXPECT_EQ(stack->Id(), "a--b");
  EXPECT_EQ((new Construct(*stack, "c"))->Path(), "a--b/c");
  EXPECT_THROW(new Construct(*stack, ""), Error);
  EXPECT_THROW(new Construct(*stack, "c"), Error);
  EXPECT_EQ(stack->Children().size(), 1u);  // a refused construct leaves its scope as it was
}

// The toolkit reads a trace line as a stack frame, "at function (file:line)": the function's
// name alone, without return type or parameters, whose parentheses would cut the line short.
TEST(TraceLine, NamesTheFunctionLikeAStackFrame) {
  const std::string line = TraceLine(std::source_location::current());
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(at [^ ()]+ \([^ ()]+:[0-9]+\))"))) << line;
  EXPECT_NE(line.find("TestBody"), std::string::npos) << line;
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
