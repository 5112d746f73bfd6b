// The function's code laid out as Lambda lays it out at /var/task: a zip archive unpacked, or a
// folder copied as the toolkit zips it (links followed), each file and folder with the mode the
// code gives it.
//
//   PlaceCode("cdk.out/asset.1234.zip", "/tmp/start.x/task", {});
#pragma once

#include <string>

namespace start {

struct PlaceOptions {
  /// Gives the owner and the group the permissions of others: for a caller that cannot make
  /// the files foreign to the function (an ordinary user, who owns every file it writes), so
  /// that the kernel judges each file as Lambda does, by its bits for others.
  bool fold_to_others = false;
};

/// Lays out `code` (a zip file or a folder) in the new folder `dest`. An archive entry that would
/// land outside `dest` (an absolute name, "..") or on a link is refused; a file without Unix
/// modes gets 0644, a folder 0755. Throws synth::Error when the code cannot be read or laid out.
void PlaceCode(const std::string& code, const std::string& dest, const PlaceOptions& options);

/// Removes the folder `dir` and all it holds, whatever the modes inside.
void RemoveTree(const std::string& dir);

}  // namespace start
