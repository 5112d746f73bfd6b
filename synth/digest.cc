#include "synth/digest.h"

// OpenSSL's digest functions of their own (SHA256_Init and the like), not its EVP interface:
// the first EVP digest of a process sets up OpenSSL's provider machinery, which took a quarter
// of a whole synth, while these run the same assembly code with nothing to set up. OpenSSL 3
// marks them deprecated; they remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "synth/error.h"

namespace synth {
namespace {

std::string Hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(new SHA256_CTX) {
  if (SHA256_Init(ctx_) != 1) {
    delete ctx_;
    throw Error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { delete ctx_; }

void Sha256::Update(const void* data, size_t size) {
  if (SHA256_Update(ctx_, data, size) != 1) throw Error("SHA-256 update failed");
}

std::string Sha256::HexDigest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(digest, ctx_) != 1) throw Error("SHA-256 final failed");
  return Hex(digest, sizeof digest);
}

// Not MD5(): in OpenSSL 3 that one-shot goes through EVP, and so do SHA256() and the others.
std::string Md5Hex(std::string_view data) {
  MD5_CTX ctx;
  unsigned char digest[MD5_DIGEST_LENGTH];
  if (MD5_Init(&ctx) != 1 || MD5_Update(&ctx, data.data(), data.size()) != 1 || MD5_Final(digest, &ctx) != 1) {
    throw Error("MD5 computation failed");
  }
  return Hex(digest, sizeof digest);
}

}  // namespace synth
