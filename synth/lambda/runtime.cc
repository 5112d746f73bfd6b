#include "synth/lambda/runtime.h"

#include <algorithm>
#include <array>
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

// `a` followed by `b`.
template <size_t N, size_t M>
constexpr std::array<std::string_view, N + M> Joined(const std::array<std::string_view, N>& a,
                                                     const std::array<std::string_view, M>& b) {
  std::array<std::string_view, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// The libraries of each system's runtime images. No public per-file list of /lib64 and
// /usr/lib64 exists for any Lambda image (aws/aws-lambda-base-images publishes tarballs and
// their Dockerfiles, not their contents), so no list is complete: a library outside both lists
// is one whose presence is not known.
//
// Each list starts with glibc's own libraries, on every system: the C library and its loader, and
// the libraries that programs linked against older glibc releases still name (the glibc package
// of each release; Amazon Linux 2023 user guide, "glibc, gcc and binutils"). Then two that are
// widely relied on and not confirmed by a list: libgcc_s (every Rust and C++ program built for
// glibc needs it, and such functions run on these runtimes) and zlib (the images' package
// manager needs it). Then OpenSSL.
constexpr std::array<std::string_view, 14> kOnEverySystem = {
    "libc.so.6",         "libm.so.6",         "libpthread.so.0",      "libdl.so.2",
    "librt.so.1",        "libresolv.so.2",    "libutil.so.1",         "libanl.so.1",
    "libnss_files.so.2", "libnss_dns.so.2",   "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
    "libgcc_s.so.1",     "libz.so.1",
};
// The OpenSSL sonames users' toolchains link against that no Lambda system carries: 1.0.0 and
// 1.0.2 (Debian, Ubuntu, Alpine), 1.1 (Debian 10, Ubuntu 18.04 to 20.04).
constexpr std::array<std::string_view, 6> kOpenSslElsewhere = {
    "libssl.so.1.1", "libcrypto.so.1.1", "libssl.so.1.0.0", "libcrypto.so.1.0.0", "libssl.so.1.0.2", "libcrypto.so.1.0.2",
};
constexpr std::array<std::string_view, 2> kOpenSsl3 = {"libssl.so.3", "libcrypto.so.3"};
constexpr std::array<std::string_view, 2> kOpenSsl10 = {"libssl.so.10", "libcrypto.so.10"};

// Amazon Linux 2023 (provided.al2023, nodejs20.x and newer): glibc 2.34 and OpenSSL 3 (libssl.so.3,
// libcrypto.so.3; amazonlinux/amazon-linux-2023 issues #512, #628), no OpenSSL 1.x, not even Red
// Hat's 1.0.2 (libssl.so.10): the runtime images hold the minimal system's packages (the "Lambda
// runtimes" page; the package list of an Amazon Linux 2023 Lambda image in
// amazonlinux/amazon-linux-2023 issue #585).
constexpr auto kAl2023Present = Joined(kOnEverySystem, kOpenSsl3);
constexpr auto kAl2023Absent = Joined(kOpenSslElsewhere, kOpenSsl10);

// Amazon Linux 2 (provided.al2, nodejs18.x and older) and Amazon Linux (provided): OpenSSL 1.0.2k
// as Red Hat names it (libssl.so.10, libcrypto.so.10; aws/aws-lambda-base-images issue #245,
// amazonlinux/amazon-linux-2023 issue #252); no OpenSSL 1.1, which Amazon Linux 2 ships only as
// its openssl11 package, not in the runtime image (aws/aws-lambda-rust-runtime issue #683), and
// no OpenSSL 3.
constexpr auto kAl2Present = Joined(kOnEverySystem, kOpenSsl10);
constexpr auto kAl2Absent = Joined(kOpenSslElsewhere, kOpenSsl3);

constexpr SystemLibraries kSystemLibraries[] = {
    {kAmazonLinux2023, kAl2023Present, kAl2023Absent, false,
     "glibc's libraries; OpenSSL 3 (amazon-linux-2023 #512, #628); the minimal image's packages (amazon-linux-2023 "
     "#585); libgcc_s and zlib widely relied on, unconfirmed; no public per-file list"},
    {kAmazonLinux2, kAl2Present, kAl2Absent, false,
     "glibc's libraries; OpenSSL 1.0.2k (aws-lambda-base-images #245, amazon-linux-2023 #252), no OpenSSL 1.1 "
     "(aws-lambda-rust-runtime #683); libgcc_s and zlib widely relied on, unconfirmed; no public per-file list"},
    {kAmazonLinux, kAl2Present, kAl2Absent, false,
     "glibc's libraries; OpenSSL 1.0.2 as Amazon Linux 2018.03 ships it; no public per-file list"},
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

std::span<const SystemLibraries> KnownSystemLibraries() { return kSystemLibraries; }

const SystemLibraries& LibrariesOf(const RuntimeSchedule& runtime) {
  for (const SystemLibraries& libraries : kSystemLibraries) {
    if (libraries.system == runtime.system) return libraries;
  }
  // Every runtime's system has its row (a test checks the table), the oldest being the fallback.
  return kSystemLibraries[std::size(kSystemLibraries) - 1];
}

LibraryPresence LibraryOnRuntime(const RuntimeSchedule& runtime, std::string_view soname) {
  const SystemLibraries& libraries = LibrariesOf(runtime);
  const auto holds = [&](std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), soname) != list.end();
  };
  if (holds(libraries.present)) return LibraryPresence::kPresent;
  if (holds(libraries.absent) || libraries.complete) return LibraryPresence::kAbsent;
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
