// Lambda runtimes against the day of the run: which get a warning, saying what, and the
// runtime the log-retention handler gets in each region.
#include "synth/lambda/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "synth/lambda/function.h"

namespace synth::lambda {
namespace {
namespace QUENZEL_FILE_LOCAL {

const std::string kDeprecated = std::string(" [ack: ") + kRuntimeDeprecatedId + "]";
const std::string kUnknown = std::string(" [ack: ") + kRuntimeUnknownId + "]";

// The warning as the manifest shows it; empty for none.
std::string Shown(std::string_view runtime, Day today) {
  const auto w = RuntimeWarning(runtime, today);
  return w ? w->message + " [ack: " + w->id + "]" : "";
}

TEST(RuntimeWarning, BeforeAtAndAfterDeprecation) {
  const std::string node20 =
      "Lambda runtime nodejs20.x is deprecated since 2026-04-30; Lambda refuses to create functions on it from "
      "2026-08-31 and to update them from 2026-09-30. Move the function to nodejs24.x." + kDeprecated;
  const std::string node22 =
      "Lambda runtime nodejs22.x is deprecated since 2027-04-30; Lambda refuses to create functions on it from "
      "2027-06-01 and to update them from 2027-07-01. Move the function to nodejs24.x." + kDeprecated;
  const std::string al2 = "Lambda runtime provided.al2 is deprecated since 2026-07-31. Move the function to "
                          "provided.al2023." + kDeprecated;
  const struct {
    const char* runtime;
    Day today;
    std::string warning;  // empty: none
  } cases[] = {
      {"nodejs20.x", MakeDay(2026, 4, 29), ""},
      {"nodejs20.x", MakeDay(2026, 4, 30), node20},  // the deprecation day itself
      {"nodejs20.x", MakeDay(2026, 12, 1), node20},  // past the block days: the text stays the same
      {"nodejs22.x", MakeDay(2026, 12, 1), ""},
      {"nodejs22.x", MakeDay(2027, 4, 29), ""},
      {"nodejs22.x", MakeDay(2027, 4, 30), node22},
      {"nodejs24.x", MakeDay(2028, 4, 29), ""},
      // Nothing newer of the family in the table: it says so rather than naming a retired one.
      {"nodejs24.x", MakeDay(2028, 4, 30),
       "Lambda runtime nodejs24.x is deprecated since 2028-04-30; Lambda refuses to create functions on it from "
       "2028-06-01 and to update them from 2028-07-01. This program knows no supported runtime of its family: move "
       "the function to a newer one from Lambda's list of runtimes." + kDeprecated},
      {"nodejs18.x", MakeDay(2025, 8, 31), ""},
      // The successor is the newest runtime still current on the day, not simply the next one.
      {"nodejs18.x", MakeDay(2025, 9, 1),
       "Lambda runtime nodejs18.x is deprecated since 2025-09-01; Lambda refuses to create functions on it from "
       "2025-10-01 and to update them from 2025-11-01. Move the function to nodejs24.x." + kDeprecated},
      {"nodejs18.x", MakeDay(2027, 5, 1),
       "Lambda runtime nodejs18.x is deprecated since 2025-09-01; Lambda refuses to create functions on it from "
       "2025-10-01 and to update them from 2025-11-01. Move the function to nodejs24.x." + kDeprecated},
      {"nodejs16.x", MakeDay(2024, 6, 12),
       "Lambda runtime nodejs16.x is deprecated since 2024-06-12. Move the function to nodejs24.x." + kDeprecated},
      {"provided", MakeDay(2024, 1, 7), ""},
      {"provided", MakeDay(2024, 1, 8),
       "Lambda runtime provided is deprecated since 2024-01-08. Move the function to provided.al2023." + kDeprecated},
      {"provided.al2", MakeDay(2026, 7, 30), ""},
      {"provided.al2", MakeDay(2026, 7, 31), al2},
      {"provided.al2", MakeDay(2026, 12, 1), al2},
      {"provided.al2023", MakeDay(2026, 12, 1), ""},
      {"provided.al2023", MakeDay(2029, 6, 29), ""},
      {"provided.al2023", MakeDay(2029, 6, 30),
       "Lambda runtime provided.al2023 is deprecated since 2029-06-30. This program knows no supported runtime of its "
       "family: move the function to a newer one from Lambda's list of runtimes." + kDeprecated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + " on " + FormatDay(c.today));
    EXPECT_EQ(Shown(c.runtime, c.today), c.warning);
  }
}

TEST(RuntimeWarning, UnknownRuntimesAreWarnedOfOnAnyDay) {
  const std::string both = ", such as nodejs24.x or provided.al2023." + kUnknown;
  const std::string unknown = " is not one this program knows, so whether Lambda still accepts it cannot be checked. "
                              "Use a runtime Lambda supports";
  const struct {
    std::string runtime;
    Day today;
    std::string warning;
  } cases[] = {
      {"python3.13", MakeDay(2026, 12, 1), "Lambda runtime \"python3.13\"" + unknown + both},
      {"go1.x", MakeDay(1970, 1, 1), "Lambda runtime \"go1.x\"" + unknown + both},
      // Names are matched exactly.
      {"NodeJS24.x", MakeDay(2026, 12, 1), "Lambda runtime \"NodeJS24.x\"" + unknown + both},
      {"provided.al2 ", MakeDay(2026, 1, 1), "Lambda runtime \"provided.al2 \"" + unknown +
                                                 ", such as provided.al2023." + kUnknown},
      // A name of a known family suggests that family's current runtime.
      {"nodejs26.x", MakeDay(2026, 12, 1), "Lambda runtime \"nodejs26.x\"" + unknown + ", such as nodejs24.x." + kUnknown},
      {"nodejs26.x", MakeDay(2027, 5, 1), "Lambda runtime \"nodejs26.x\"" + unknown + ", such as nodejs24.x." + kUnknown},
      {"nodejs26.x", MakeDay(2028, 5, 1), "Lambda runtime \"nodejs26.x\"" + unknown + "." + kUnknown},
      {"java21", MakeDay(2028, 5, 1), "Lambda runtime \"java21\"" + unknown + ", such as provided.al2023." + kUnknown},
      // The name is quoted as JSON: a line break cannot split the message.
      {"", MakeDay(2026, 12, 1), "Lambda runtime \"\"" + unknown + both},
      {"nodejs\n", MakeDay(2026, 12, 1), "Lambda runtime \"nodejs\\n\"" + unknown + ", such as nodejs24.x." + kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime + " on " + FormatDay(c.today));
    EXPECT_EQ(Shown(c.runtime, c.today), c.warning);
  }
}

// Lambda's dates follow one another: deprecation, then block create, then block update; each
// runtime of a family is retired after the one before it.
TEST(KnownRuntimes, DatesAreInLambdasOrder) {
  std::string_view family;
  Day previous{};
  for (const RuntimeSchedule& r : KnownRuntimes()) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.name.starts_with(r.family));
    EXPECT_EQ(FindRuntime(r.name), &r);
    EXPECT_GT(r.block_create.value_or(Day::max()), r.deprecation);
    if (r.block_update) {
      EXPECT_GT(*r.block_update, r.block_create.value_or(r.deprecation));
    }
    if (r.family == family) {
      EXPECT_GT(r.deprecation, previous);
    }
    family = r.family;
    previous = r.deprecation;
  }
  for (const char* name : {"nodejs16.x", "nodejs18.x", "nodejs20.x", "nodejs22.x", "nodejs24.x", "provided",
                           "provided.al2", "provided.al2023"}) {
    EXPECT_NE(FindRuntime(name), nullptr) << name;
  }
}

TEST(LogRetentionRuntime, Node24WhereLambdaOffersItAndNode22Elsewhere) {
  const struct {
    const char* region;
    const char* runtime;
  } cases[] = {
      {"us-east-1", "nodejs24.x"},      {"eu-west-1", "nodejs24.x"},      {"af-south-1", "nodejs24.x"},
      {"ap-southeast-7", "nodejs24.x"}, {"mx-central-1", "nodejs24.x"},   {"il-central-1", "nodejs24.x"},
      {"ca-west-1", "nodejs24.x"},      {"us-west-2", "nodejs24.x"},      {"cn-north-1", "nodejs22.x"},
      {"cn-northwest-1", "nodejs22.x"}, {"eu-isoe-west-1", "nodejs22.x"}, {"us-gov-east-1", "nodejs22.x"},
      {"us-gov-west-1", "nodejs22.x"},  {"us-iso-east-1", "nodejs22.x"},  {"us-iso-west-1", "nodejs22.x"},
      {"us-isob-east-1", "nodejs22.x"}, {"xx-nowhere-9", "nodejs22.x"},   {"EU-WEST-1", "nodejs22.x"},
      {"", "nodejs22.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(LogRetentionRuntime(c.region), c.runtime);
    // Both are current on the day this table was last changed: a default synth warns of nothing.
    EXPECT_EQ(RuntimeWarning(LogRetentionRuntime(c.region), MakeDay(2026, 12, 1)), std::nullopt);
  }
}

// The glibc of each runtime's system, as a function's bootstrap finds it.
TEST(RuntimeSystem, GlibcOfEachRuntime) {
  const struct {
    const char* runtime;
    const char* glibc;
  } cases[] = {
      {"provided", "2.17"},     {"provided.al2", "2.26"}, {"nodejs18.x", "2.26"}, {"provided.al2023", "2.34"},
      {"nodejs20.x", "2.34"},   {"nodejs22.x", "2.34"},   {"nodejs24.x", "2.34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    const RuntimeSchedule* r = FindRuntime(c.runtime);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->glibc);
    EXPECT_EQ(r->glibc->Text(), c.glibc);
  }
  EXPECT_EQ((GlibcVersion{2, 2, 5}).Text(), "2.2.5");
  EXPECT_LT((GlibcVersion{2, 9}), (GlibcVersion{2, 34}));
}

// One table says which libraries a runtime's system has; a library it does not list is unknown.
TEST(RuntimeSystem, LibrariesOfEachSystem) {
  const struct {
    const char* runtime;
    const char* soname;
    LibraryPresence presence;
  } cases[] = {
      {"provided.al2023", "libssl.so.10", LibraryPresence::kAbsent},
      {"provided.al2023", "libcrypto.so.1.1", LibraryPresence::kAbsent},
      {"nodejs22.x", "libssl.so.1.1", LibraryPresence::kAbsent},
      {"provided.al2023", "libssl.so.3", LibraryPresence::kPresent},
      {"provided.al2", "libssl.so.10", LibraryPresence::kPresent},
      {"provided.al2", "libssl.so.3", LibraryPresence::kAbsent},
      {"provided.al2", "libssl.so.1.1", LibraryPresence::kAbsent},
      {"provided.al2023", "libcrypto.so.1.0.0", LibraryPresence::kAbsent},
      {"provided.al2", "libssl.so.1.0.2", LibraryPresence::kAbsent},
      {"provided.al2", "libssl.so.4", LibraryPresence::kUnknown},
      {"provided", "libc.so.6", LibraryPresence::kPresent},
      {"provided.al2023", "libm.so.6", LibraryPresence::kPresent},
      {"provided.al2023", "libfoo.so.1", LibraryPresence::kUnknown},
      {"provided.al2023", "libstdc++.so.6", LibraryPresence::kUnknown},
      {"nodejs24.x", "libssl.so.3", LibraryPresence::kPresent},
      {"nodejs18.x", "libssl.so.10", LibraryPresence::kPresent},
      {"provided.al2", "libgcc_s.so.1", LibraryPresence::kPresent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + " " + c.soname);
    EXPECT_EQ(LibraryOnRuntime(*FindRuntime(c.runtime), c.soname), c.presence);
  }
  // Each runtime's system has its list, with its sources; glibc's libraries and its loaders are on
  // every one; no soname is both present and absent.
  for (const RuntimeSchedule& r : KnownRuntimes()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(LibrariesOf(r).system, r.system);
    EXPECT_FALSE(LibrariesOf(r).sources.empty());
    for (const char* soname : {"libc.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}) {
      EXPECT_EQ(LibraryOnRuntime(r, soname), LibraryPresence::kPresent) << soname;
    }
  }
  for (const SystemLibraries& libraries : KnownSystemLibraries()) {
    for (const std::string_view soname : libraries.absent) {
      EXPECT_EQ(std::count(libraries.present.begin(), libraries.present.end(), soname), 0) << soname;
    }
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::lambda
