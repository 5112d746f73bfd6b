/*
 * Splits and normalizes path strings; AbsolutePath puts the working directory before a relative
 * path and sends either kind through CleanPath, so both come out in the same form.
 */
#include "synth/paths.h"

#include <filesystem>

#include "synth/error.h"

namespace synth {

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CleanPath(const std::string& path) {
  // lexically_normal keeps a final separator, so "a/b/" is still "a/b/" until the loop trims it to
  // "a/b"; "/" alone is left whole.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string WorkingDirectory() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) throw Error("getwd: " + ec.message());
  return cwd.string();
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  return CleanPath(WorkingDirectory() + "/" + path);
}

}  // namespace synth
