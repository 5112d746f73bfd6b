#include "synth/lambda/runtime.h"

#include <string>

#include "synth/excerpt.h"

namespace synth::lambda {
namespace {

constexpr std::optional<Day> kNotPublished = std::nullopt;

// The systems the runtimes run on, and their glibc releases.
constexpr const char* kAmazonLinux = "Amazon Linux";
constexpr const char* kAmazonLinux2 = "Amazon Linux 2";
constexpr const char* kAmazonLinux2023 = "Amazon Linux 2023";
constexpr GlibcVersion kGlibc217{2, 17};
constexpr GlibcVersion kGlibc226{2, 26};
constexpr GlibcVersion kGlibc234{2, 34};

// From the "Lambda runtimes" page of the Lambda developer guide (supported and deprecated
// runtimes: deprecation, block function create, block function update, operating system) and,
// for Node.js, its "Building Lambda functions with Node.js" page. A day Lambda has not
// published, or that could not be confirmed there, is left out rather than guessed. provided
// ran on Amazon Linux (2018.03); provided.al2023 follows Amazon Linux 2023, supported until
// 2029-06-30. The glibc is that of the system's release: 2.17 on Amazon Linux, 2.26 on Amazon
// Linux 2, 2.34 on Amazon Linux 2023.
constexpr RuntimeSchedule kRuntimes[] = {
    {"nodejs16.x", "nodejs", MakeDay(2024, 6, 12), kNotPublished, kNotPublished, kAmazonLinux2, kGlibc226},
    {"nodejs18.x", "nodejs", MakeDay(2025, 9, 1), MakeDay(2025, 10, 1), MakeDay(2025, 11, 1), kAmazonLinux2, kGlibc226},
    {"nodejs20.x", "nodejs", MakeDay(2026, 4, 30), MakeDay(2026, 8, 31), MakeDay(2026, 9, 30), kAmazonLinux2023,
     kGlibc234},
    {"nodejs22.x", "nodejs", MakeDay(2027, 4, 30), MakeDay(2027, 6, 1), MakeDay(2027, 7, 1), kAmazonLinux2023,
     kGlibc234},
    {"nodejs24.x", "nodejs", MakeDay(2028, 4, 30), MakeDay(2028, 6, 1), MakeDay(2028, 7, 1), kAmazonLinux2023,
     kGlibc234},
    {"provided", "provided", MakeDay(2024, 1, 8), kNotPublished, kNotPublished, kAmazonLinux, kGlibc217},
    {"provided.al2", "provided", MakeDay(2026, 7, 31), kNotPublished, kNotPublished, kAmazonLinux2, kGlibc226},
    {"provided.al2023", "provided", MakeDay(2029, 6, 30), kNotPublished, kNotPublished, kAmazonLinux2023, kGlibc234},
};

constexpr LibraryPresence kPresent = LibraryPresence::kPresent;
constexpr LibraryPresence kAbsent = LibraryPresence::kAbsent;

// The shared libraries a function's binary may need, by system: glibc's own libraries are on
// every system; OpenSSL is 1.0.2 (libssl.so.10, as Red Hat names it) on Amazon Linux and Amazon
// Linux 2, and 3 alone on Amazon Linux 2023, whose runtime images carry no OpenSSL 1.0 or 1.1
// ("Lambda runtimes": the Amazon Linux 2023 runtime images hold a minimal set of packages). The
// other OpenSSL sonames are those that users' toolchains link against: 1.0.0 and 1.0.2 (Debian,
// Ubuntu, Alpine), 1.1 (Debian 10, Ubuntu 18.04 to 20.04, Amazon Linux 2's openssl11 package,
// which its runtime image does not hold), 3. A library the table does
// not list is one the program cannot judge, and says nothing about. Rows of kEverySystem hold on
// every system.
constexpr const char* kEverySystem = "";
constexpr SystemLibrary kLibraries[] = {
    {kEverySystem, "libc.so.6", kPresent},
    {kEverySystem, "libm.so.6", kPresent},
    {kEverySystem, "libpthread.so.0", kPresent},
    {kEverySystem, "libdl.so.2", kPresent},
    {kEverySystem, "librt.so.1", kPresent},
    {kEverySystem, "libresolv.so.2", kPresent},
    {kEverySystem, "libutil.so.1", kPresent},
    {kEverySystem, "libgcc_s.so.1", kPresent},
    {kEverySystem, "ld-linux-x86-64.so.2", kPresent},
    {kEverySystem, "ld-linux-aarch64.so.1", kPresent},
    {kAmazonLinux2023, "libssl.so.3", kPresent},
    {kAmazonLinux2023, "libcrypto.so.3", kPresent},
    {kAmazonLinux2023, "libssl.so.10", kAbsent},
    {kAmazonLinux2023, "libcrypto.so.10", kAbsent},
    {kAmazonLinux2023, "libssl.so.1.1", kAbsent},
    {kAmazonLinux2023, "libcrypto.so.1.1", kAbsent},
    {kAmazonLinux2023, "libssl.so.1.0.0", kAbsent},
    {kAmazonLinux2023, "libcrypto.so.1.0.0", kAbsent},
    {kAmazonLinux2023, "libssl.so.1.0.2", kAbsent},
    {kAmazonLinux2023, "libcrypto.so.1.0.2", kAbsent},
    {kAmazonLinux2, "libssl.so.10", kPresent},
    {kAmazonLinux2, "libcrypto.so.10", kPresent},
    {kAmazonLinux2, "libssl.so.3", kAbsent},
    {kAmazonLinux2, "libcrypto.so.3", kAbsent},
    {kAmazonLinux2, "libssl.so.1.1", kAbsent},
    {kAmazonLinux2, "libcrypto.so.1.1", kAbsent},
    {kAmazonLinux2, "libssl.so.1.0.0", kAbsent},
    {kAmazonLinux2, "libcrypto.so.1.0.0", kAbsent},
    {kAmazonLinux2, "libssl.so.1.0.2", kAbsent},
    {kAmazonLinux2, "libcrypto.so.1.0.2", kAbsent},
    {kAmazonLinux, "libssl.so.10", kPresent},
    {kAmazonLinux, "libcrypto.so.10", kPresent},
    {kAmazonLinux, "libssl.so.3", kAbsent},
    {kAmazonLinux, "libcrypto.so.3", kAbsent},
    {kAmazonLinux, "libssl.so.1.1", kAbsent},
    {kAmazonLinux, "libcrypto.so.1.1", kAbsent},
    {kAmazonLinux, "libssl.so.1.0.0", kAbsent},
    {kAmazonLinux, "libcrypto.so.1.0.0", kAbsent},
    {kAmazonLinux, "libssl.so.1.0.2", kAbsent},
    {kAmazonLinux, "libcrypto.so.1.0.2", kAbsent},
};

// "nodejs24.x", "nodejs24.x or provided.al2023": the current runtime of each family that
// `runtime` may belong to (all families when it names none of them), in table order.
std::string Suggestions(std::string_view runtime, Day today) {
  bool names_a_family = false;
  for (const RuntimeSchedule& r : kRuntimes) names_a_family = names_a_family || runtime.starts_with(r.family);
  std::string out;
  std::string_view last_family;
  for (const RuntimeSchedule& r : kRuntimes) {
    if (r.family == last_family || (names_a_family && !runtime.starts_with(r.family))) continue;
    last_family = r.family;
    if (const RuntimeSchedule* current = CurrentRuntime(r.family, today)) {
      out += (out.empty() ? "" : " or ") + std::string(current->name);
    }
  }
  return out;
}

std::string BlockedText(const RuntimeSchedule& r) {
  if (r.block_create && r.block_update) {
    return "; Lambda refuses to create functions on it from " + FormatDay(*r.block_create) +
           " and to update them from " + FormatDay(*r.block_update);
  }
  if (r.block_create) return "; Lambda refuses to create functions on it from " + FormatDay(*r.block_create);
  if (r.block_update) return "; Lambda refuses to update functions on it from " + FormatDay(*r.block_update);
  return "";
}

}  // namespace

std::string GlibcVersion::Text() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  if (patch != 0) text += "." + std::to_string(patch);
  return text;
}

std::string_view ArchitectureName(Architecture architecture) {
  return architecture == Architecture::kArm64 ? "arm64" : "x86_64";
}

std::string_view DynamicLoader(Architecture architecture) {
  return architecture == Architecture::kArm64 ? "/lib/ld-linux-aarch64.so.1" : "/lib64/ld-linux-x86-64.so.2";
}

std::span<const SystemLibrary> KnownLibraries() { return kLibraries; }

LibraryPresence LibraryOnRuntime(const RuntimeSchedule& runtime, std::string_view soname) {
  for (const SystemLibrary& library : kLibraries) {
    const bool on_system = library.system == kEverySystem || library.system == runtime.system;
    if (on_system && library.soname == soname) return library.presence;
  }
  return LibraryPresence::kUnknown;
}

std::span<const RuntimeSchedule> KnownRuntimes() { return kRuntimes; }

const RuntimeSchedule* FindRuntime(std::string_view name) {
  for (const RuntimeSchedule& r : kRuntimes) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

const RuntimeSchedule* CurrentRuntime(std::string_view family, Day today) {
  const RuntimeSchedule* current = nullptr;
  for (const RuntimeSchedule& r : kRuntimes) {
    if (r.family == family && today < r.deprecation) current = &r;
  }
  return current;
}

std::optional<DeployWarning> RuntimeWarning(std::string_view runtime, Day today) {
  const RuntimeSchedule* known = FindRuntime(runtime);
  if (known == nullptr) {
    const std::string suggestions = Suggestions(runtime, today);
    return DeployWarning{"Lambda runtime " + Quoted(runtime) +
                             " is not one this program knows, so whether Lambda still accepts it cannot be checked. " +
                             (suggestions.empty() ? std::string("Use a runtime Lambda supports.")
                                                  : "Use a runtime Lambda supports, such as " + suggestions + "."),
                         kRuntimeUnknownId};
  }
  if (today < known->deprecation) return std::nullopt;
  const RuntimeSchedule* current = CurrentRuntime(known->family, today);
  return DeployWarning{
      "Lambda runtime " + std::string(known->name) + " is deprecated since " + FormatDay(known->deprecation) +
          BlockedText(*known) + ". " +
          (current != nullptr ? "Move the function to " + std::string(current->name) + "."
                              : "This program knows no supported runtime of its family: move the function to a "
                                "newer one from Lambda's list of runtimes."),
      kRuntimeDeprecatedId};
}

}  // namespace synth::lambda
