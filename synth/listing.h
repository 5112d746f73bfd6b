// Directory listings that are whole or refused, and the targets of links.
//
// A listing gives every entry but "." and ".." in ascending byte order of name, with what the
// entry is as seen without following links; a directory that cannot be read to its end throws
// rather than giving part of its entries.
//
//   for (const synth::DirEntry& e : synth::ListDirectory(fs, "infrastructure/iampolicy")) {
//     if (e.type == synth::EntryType::kLink) target = synth::ReadLink(fs, dir + "/" + e.name);
//   }
#pragma once

#include <string>
#include <vector>

#include "synth/file_system.h"

namespace synth {

/// What a directory entry is, as the listing tells without following links.
enum class EntryType { kFile, kDirectory, kLink, kOther };

/// One entry of a directory listing.
struct DirEntry {
  std::string name;
  EntryType type;
};

/// The entries of `dir` but "." and "..", in ascending byte order of name. Throws synth::Error
/// when the directory cannot be opened or read to its end: a listing is whole or refused.
std::vector<DirEntry> ListDirectory(FileSystem& fs, const std::string& dir);

/// The target text of the symbolic link at `path`; throws synth::Error when it is none.
std::string ReadLink(FileSystem& fs, const std::string& path);

/// The same on the machine's file system, for the units that are not handed the run's.
inline std::vector<DirEntry> ListDirectory(const std::string& dir) { return ListDirectory(MachineFileSystem(), dir); }
inline std::string ReadLink(const std::string& path) { return ReadLink(MachineFileSystem(), path); }

}  // namespace synth
