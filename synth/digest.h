// SHA-256 and MD5 digests through OpenSSL's libcrypto.
//
//   synth::Sha256 h;
//   h.Update("ab");
//   h.Update("c");
//   h.HexDigest();  // "ba7816bf..."
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct SHA256state_st;

namespace synth {

/// An incremental SHA-256 digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  /// Lower-case hexadecimal digest; the object is spent afterwards.
  std::string HexDigest();

 private:
  SHA256state_st* ctx_;
};

/// Lower-case hexadecimal MD5 of `data`.
std::string Md5Hex(std::string_view data);

}  // namespace synth
