// A zip archive read as Lambda reads it: its central directory, entry by entry, and the bytes
// of one entry as they inflate. Zip64 archives and entries written with data descriptors are
// read like any other (the central directory holds their sizes). The zip library is minizip
// 1.1 (Debian's libminizip-dev, on zlib), which on 64-bit systems does not take the sizes from
// an entry's zip64 extra field: they are taken from it here.
//
//   ZipArchive zip(fd, "build/function.zip");       // the archive, open for reading
//   if (!zip.Error().empty()) ...                      // not a zip, and why
//   zip.ForEachEntry([](const ZipEntry& e) { ... });  // e.name, e.size, e.unix_mode
//   auto stream = zip.Open(bootstrap);                 // a ByteStream of the entry's bytes
//
// What is not a zip is an answer, not an exception: the first exception a static program
// throws costs milliseconds (the unwinder sorts the program's frame tables), and a synth of
// an archive that is no zip should cost no more than one of a zip.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "synth/lambda/code/executable.h"

namespace synth::lambda::code {

/// One entry of the central directory, as the archive describes it.
struct ZipEntry {
  std::string name;
  /// The unzipped size the central directory gives (never checked by inflating).
  uint64_t size = 0;
  /// The entry's Unix mode (type and permission bits), when the zipping system recorded one;
  /// the type bits may be zero, which zip tools write for a plain file.
  std::optional<uint32_t> unix_mode;
  /// Where the entry is in the central directory, for Open.
  uint64_t position = 0;
  uint64_t index = 0;
  /// False when the entry's local header offset is in its zip64 extra field, which the zip
  /// library cannot follow: its bytes are then left unread.
  bool openable = true;
};

struct WindowedFile;

class ZipArchive {
 public:
  /// Reads the zip open as `fd` (by offset: the descriptor may be shared; it stays open) and
  /// finds its central directory; Error() tells when there is none (not a zip, or cut short).
  /// `path` names the file in messages. Throws synth::Error when the file cannot be read.
  ZipArchive(int fd, const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  /// Why the archive cannot be read; empty when it can.
  const std::string& Error() const { return error_; }

  /// Calls `visit` for each entry, in the central directory's order; false (and Error() says
  /// why) when the central directory breaks off or holds fewer entries than it claims. Throws
  /// synth::Error when the file cannot be read.
  bool ForEachEntry(const std::function<void(const ZipEntry&)>& visit);

  /// The bytes of `entry` as they inflate, read no further than the caller asks. Its reads
  /// throw CodeReadError when the entry is encrypted, compressed in a way zip tools do not use
  /// by default, or its data is broken; read to its end, when its CRC does not match.
  std::unique_ptr<ByteStream> Open(const ZipEntry& entry);

 private:
  std::unique_ptr<WindowedFile> file_;
  void* zip_ = nullptr;
  std::string error_;
};

}  // namespace synth::lambda::code
