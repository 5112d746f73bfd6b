// Content fingerprints: what an asset hash (synth/asset_hash.h) takes of each file's bytes.
//
// A content fingerprint is "size:sha256" of what is hashed: binary content as it is, text with
// CR LF counted as LF, so that a file checked out on another system hashes the same. The
// fingerprint depends on the bytes alone, never on how they are read.
//
//   synth::ContentFingerprinter f;
//   f.Update(piece);                      // pieces of any size
//   std::string fingerprint = f.Finish();  // "3:ba7816bf..."
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "synth/digest.h"

namespace synth {

/// The block a text's fingerprint is made of: each block is made well-formed UTF-8 on its own,
/// so a character split across two blocks hashes as two U+FFFD. Part of every text asset's
/// hash, as the toolkit reads files in blocks of this size: never tuned for speed (how a file is
/// read, in pieces of any size, is a separate matter).
inline constexpr size_t kFingerprintBlockSize = 8192;

/// The content fingerprint of bytes fed in pieces of any size: "size:sha256" of what is hashed.
/// When the first 8 KiB hold a zero byte the content is binary and hashed as it is; otherwise
/// it is text, hashed in 8 KiB blocks, each made well-formed UTF-8, with CR LF as LF. Memory
/// stays the same whatever the content.
class ContentFingerprinter {
 public:
  void Update(std::string_view bytes);
  /// The fingerprint; the object is spent afterwards.
  std::string Finish();

 private:
  void Decide();
  void HashTextBlock(std::string_view block);

  Sha256 sha_;
  /// Bytes hashed so far.
  uint64_t hashed_ = 0;
  enum class Kind { kUndecided, kBinary, kText } kind_ = Kind::kUndecided;
  /// The block being gathered while the content is undecided or text.
  char block_[kFingerprintBlockSize];
  size_t block_size_ = 0;
  /// A text block ended in CR: it is hashed with the next block, where an LF may follow.
  bool held_cr_ = false;
};

}  // namespace synth
