// Lambda runtimes and the dates on which Lambda retires them.
//
// Lambda deprecates a runtime on a published day (it gets no more security patches) and later
// refuses to create, then to update, functions on it: a stack that names such a runtime
// synthesizes fine and fails at deploy. The program keeps what Lambda has published in one
// table; a function on a runtime that is deprecated on the run's day, or that the table does
// not know, gets a warning that names the runtime to move to. Beside it the file keeps what the
// code check compares a function's binaries with, and what the local start gives them: each
// runtime's system, its glibc, its dynamic loader and the shared libraries it has.
//
//   auto w = synth::lambda::RuntimeWarning("nodejs20.x", synth::MakeDay(2026, 12, 1));
//   w->message;  // "Lambda runtime nodejs20.x is deprecated since 2026-04-30; ... nodejs24.x."
//   synth::lambda::RuntimeWarning("nodejs24.x", synth::MakeDay(2026, 12, 1));  // nothing
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "synth/date.h"
#include "synth/deploy_warning.h"

namespace synth::lambda {

/// A glibc release, as the symbol versions name it (GLIBC_2.34 is {2, 34}).
struct GlibcVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  auto operator<=>(const GlibcVersion&) const = default;
  /// "2.34", "2.2.5".
  std::string Text() const;
};

/// The instruction set a function runs on.
enum class Architecture { kX86_64, kArm64 };

/// "x86_64" or "arm64", as Lambda names them.
std::string_view ArchitectureName(Architecture architecture);

/// The path of glibc's dynamic loader on a Lambda system of `architecture`.
std::string_view DynamicLoader(Architecture architecture);

/// What Lambda has published about the end of one runtime.
struct RuntimeSchedule {
  std::string_view name;
  /// Runtimes of one family succeed each other ("nodejs", "provided"); a runtime's name
  /// begins with its family.
  std::string_view family;
  /// From this day on the runtime is deprecated.
  Day deprecation;
  /// From these days on Lambda refuses to create, and to update, functions on the runtime;
  /// none where Lambda has not published a day.
  std::optional<Day> block_create;
  std::optional<Day> block_update;
  /// The operating system under the runtime ("Amazon Linux 2023"): it decides which shared
  /// libraries a function's binaries find (LibraryOnRuntime).
  std::string_view system;
  /// The glibc of that system; none where the program does not know it.
  std::optional<GlibcVersion> glibc;
};

/// Whether a runtime's system has a shared library.
enum class LibraryPresence { kUnknown, kPresent, kAbsent };

/// The shared libraries of one system a runtime runs on, as far as public sources tell: those in
/// its image's library folders (/lib64, /usr/lib64), and those known not to be there. The code
/// check takes a library of `present` as found; the local start makes these the libraries the
/// function's sandbox sees.
///
///   const SystemLibraries& al2023 = LibrariesOf(*FindRuntime("provided.al2023"));
///   al2023.present;   // {"libc.so.6", ..., "libssl.so.3", "libcrypto.so.3", ...}
///   al2023.complete;  // false: no public per-file list of the image exists
struct SystemLibraries {
  /// A system of the runtime table ("Amazon Linux 2023").
  std::string_view system;
  /// The sonames the image holds, as far as known.
  std::span<const std::string_view> present;
  /// Sonames known not to be there.
  std::span<const std::string_view> absent;
  /// True when `present` is the image's whole list, so that a library outside it is absent; false
  /// when a library outside both lists may or may not be there.
  bool complete = false;
  /// What the lists rest on.
  std::string_view sources;
};

/// Every system's list, one per system of the runtime table. A seam for tests; the program asks
/// LibrariesOf and LibraryOnRuntime.
std::span<const SystemLibraries> KnownSystemLibraries();

/// The library list of `runtime`'s system.
const SystemLibraries& LibrariesOf(const RuntimeSchedule& runtime);

/// Whether `runtime`'s system has the library `soname`: kPresent when its list holds it, kAbsent
/// when it is known not to (or the list is complete), kUnknown otherwise.
LibraryPresence LibraryOnRuntime(const RuntimeSchedule& runtime, std::string_view soname);

/// Acknowledgement identifiers of the runtime warnings.
inline constexpr const char* kRuntimeDeprecatedId = "@aws-quenzel-ziru/lambda:Function.runtimeDeprecated";
inline constexpr const char* kRuntimeUnknownId = "@aws-quenzel-ziru/lambda:Function.runtimeUnknown";

/// Every runtime the program knows, by family, each family from the oldest to the newest. A seam
/// for tests, which check the table as a whole; the program asks FindRuntime and CurrentRuntime.
std::span<const RuntimeSchedule> KnownRuntimes();

/// The table's entry for `name`; nullptr when the table does not know it.
const RuntimeSchedule* FindRuntime(std::string_view name);

/// The newest runtime of `family` that is not deprecated on `today`; nullptr when none is.
const RuntimeSchedule* CurrentRuntime(std::string_view family, Day today);

/// The warning for a function on `runtime` on `today`: one when the runtime is deprecated on
/// that day (its deprecation day included) or unknown to the table, nothing otherwise.
std::optional<DeployWarning> RuntimeWarning(std::string_view runtime, Day today);

}  // namespace synth::lambda
