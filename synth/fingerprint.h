// Content fingerprints and the asset hash they make.
//
// An asset is identified by its asset hash, a SHA-256 over a few header/value fields and the
// content fingerprints of its files, so the name and place of a file play no part. A content
// fingerprint is "size:sha256" of what is hashed: binary content as it is, text with CR LF
// counted as LF, so that a file checked out on another system hashes the same.
//
//   synth::ContentFingerprinter f;
//   f.Update(piece);                                   // pieces of any size
//   std::string hash = synth::FileAssetHash(salt, f.Finish());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "synth/digest.h"

namespace synth {

/// The block a text's fingerprint is made of: each block is made well-formed UTF-8 on its own,
/// so a character split across two blocks hashes as two U+FFFD. Part of every text asset's
/// hash, as the toolkit reads files in blocks of this size: never tuned for speed (the read
/// buffer is files.h's kBlockSize, a separate matter).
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

/// "size:sha256" of a file's content; text files count CRLF as LF.
std::string ContentFingerprint(const std::string& path);

/// Adds one header/value field to an asset hash.
void AddAssetField(Sha256& hash, std::string_view header, std::string_view value);

/// Adds the fields every asset hash opens with: the salt and how links are followed.
void AddAssetOptions(Sha256& hash, const std::string& salt);

/// The asset hash of a file whose content fingerprint is `fingerprint`.
std::string FileAssetHash(const std::string& salt, const std::string& fingerprint);

}  // namespace synth
