// Content fingerprints: binary content as it is, text with CR LF as LF and ill-formed UTF-8 as
// U+FFFD, the same whether fed whole or in pieces.
#include "synth/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

/// The fingerprint of `content`, fed whole.
std::string Fingerprint(const std::string& content) {
  ContentFingerprinter fingerprint;
  fingerprint.Update(content);
  return fingerprint.Finish();
}

/// The fingerprint of content that is hashed exactly as `hashed`.
std::string FingerprintOf(const std::string& hashed) { return std::to_string(hashed.size()) + ":" + testing_support::Sha256Hex(hashed); }

TEST(ContentFingerprint, FingerprintOfAbc) {
  EXPECT_EQ(Fingerprint("abc"), "3:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Fingerprint(""), "0:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The block size is part of every text asset's hash: a character across 4,096 bytes is kept,
// one across 8,192 becomes two U+FFFD. Hash obtained with Python's hashlib over
// "a" * 4095 + "é" + "a" * 4094 + "\xEF\xBF\xBD" * 2 + "b\n".
TEST(ContentFingerprint, TextBlocksAre8KiB) {
  const std::string text = std::string(4095, 'a') + "\xC3\xA9" + std::string(4094, 'a') + "\xC3\xA9" + "b\r\n";
  ASSERT_EQ(text.substr(8191, 2), "\xC3\xA9");
  EXPECT_EQ(Fingerprint(text), "8199:fd1e463eef99fdb5204ce1b31d1a50bda831ccacb8acaad6cace4573cb89b105");
}

TEST(ContentFingerprint, TextIsHashedWithLineFeedsAndWellFormedUtf8) {
  const std::string block(kFingerprintBlockSize - 1, 'a');  // a CR placed after this ends the first block
  const struct {
    const char* name;
    std::string content;
    std::string hashed;
  } cases[] = {
      {"CRLF becomes LF", "a\r\nb\r\n", "a\nb\n"},
      {"a lone CR stays", "a\rb\r", "a\rb\r"},
      {"CR LF split by the block boundary", block + "\r\nb", block + "\nb"},
      {"CR at the boundary before other text", block + "\rb", block + "\rb"},
      {"CR ending the file", block + "\r", block + "\r"},
      {"CRs filling blocks, then LF", std::string(3 * kFingerprintBlockSize, '\r') + "\n", std::string(3 * kFingerprintBlockSize - 1, '\r') + "\n"},
      {"a zero byte after the first block is text", std::string(kFingerprintBlockSize, 'x') + "\r\n" + std::string(1, '\0'),
       std::string(kFingerprintBlockSize, 'x') + "\n" + std::string(1, '\0')},
      {"an invalid byte becomes U+FFFD", "a\xFFz", "a\xEF\xBF\xBDz"},
      // Each block is decoded on its own, so a character cut by the boundary is lost.
      {"a character cut by the boundary", block + "\xC3\xA9", block + "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fingerprint(c.content), FingerprintOf(c.hashed));
  }
  EXPECT_EQ(Fingerprint("a\r\nb\r\n"), "4:911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2");
}

// How the bytes arrive plays no part: fed in pieces of any size, across block boundaries and
// CR LF pairs, the fingerprint is that of the whole.
TEST(ContentFingerprint, FingerprintOfPiecesIsTheFingerprintOfTheWhole) {
  const std::string block(kFingerprintBlockSize - 1, 'a');
  const std::string contents[] = {
      "",
      "abc",
      block + "\r\nb",
      std::string(2 * kFingerprintBlockSize, '\r') + "\n\r",
      block + "\xC3\xA9\r\n",
      std::string("\0binary\r\n", 9) + std::string(2 * kFingerprintBlockSize, 'x'),
  };
  for (const std::string& content : contents) {
    const std::string whole = Fingerprint(content);
    for (const size_t piece : {size_t{1}, size_t{7}, kFingerprintBlockSize - 1, kFingerprintBlockSize, kFingerprintBlockSize + 1, 3 * kFingerprintBlockSize}) {
      SCOPED_TRACE(std::to_string(content.size()) + " bytes in pieces of " + std::to_string(piece));
      ContentFingerprinter pieces;
      for (size_t at = 0; at < content.size(); at += piece) pieces.Update(std::string_view(content).substr(at, piece));
      EXPECT_EQ(pieces.Finish(), whole);
    }
  }
}

TEST(ContentFingerprint, ZeroByteInTheFirstBlockMakesTheFileBinary) {
  for (const std::string& content : {std::string("a\r\n\0b\r\n", 7), std::string(kFingerprintBlockSize - 1, '\r') + '\0' +
                                                                           std::string(3 * kFingerprintBlockSize, '\r') + "\n\xFF"}) {
    SCOPED_TRACE(content.size());
    EXPECT_EQ(Fingerprint(content), FingerprintOf(content));
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
