#include "synth/fingerprint.h"

#include <algorithm>
#include <cstring>

#include "synth/text.h"

namespace synth {

void ContentFingerprinter::Update(std::string_view bytes) {
  while (!bytes.empty()) {
    if (kind_ == Kind::kBinary) {
      sha_.Update(bytes);
      hashed_ += bytes.size();
      return;
    }
    const size_t take = std::min(bytes.size(), kFingerprintBlockSize - block_size_);
    std::memcpy(block_ + block_size_, bytes.data(), take);
    block_size_ += take;
    bytes.remove_prefix(take);
    if (block_size_ < kFingerprintBlockSize) return;
    if (kind_ == Kind::kUndecided) {
      Decide();
    } else {
      HashTextBlock(std::string_view(block_, block_size_));
    }
    block_size_ = 0;
  }
}

// The first block decides: a zero byte in it makes the content binary.
void ContentFingerprinter::Decide() {
  if (std::memchr(block_, 0, block_size_) != nullptr) {
    kind_ = Kind::kBinary;
    sha_.Update(block_, block_size_);
    hashed_ += block_size_;
  } else {
    kind_ = Kind::kText;
    HashTextBlock(std::string_view(block_, block_size_));
  }
}

void ContentFingerprinter::HashTextBlock(std::string_view block) {
  std::string text = ToWellFormedUtf8(block);
  if (text.empty()) return;
  if (held_cr_) {
    held_cr_ = false;
    if (text.front() != '\n') {  // CR LF across the blocks becomes the LF alone
      sha_.Update("\r", 1);
      ++hashed_;
    }
  }
  if (text.back() == '\r') {
    held_cr_ = true;
    text.pop_back();
  }
  // CR LF becomes LF; a text without CR, as most are, is hashed as it is.
  size_t out = text.size();
  if (std::memchr(text.data(), '\r', text.size()) != nullptr) {
    out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      text[out++] = text[i];
    }
  }
  sha_.Update(text.data(), out);
  hashed_ += out;
}

std::string ContentFingerprinter::Finish() {
  if (kind_ == Kind::kUndecided) {
    Decide();  // content shorter than a block
  } else if (kind_ == Kind::kText && block_size_ > 0) {
    HashTextBlock(std::string_view(block_, block_size_));
  }
  block_size_ = 0;
  if (held_cr_) {
    held_cr_ = false;
    sha_.Update("\r", 1);
    ++hashed_;
  }
  return std::to_string(hashed_) + ":" + sha_.HexDigest();
}

}  // namespace synth
