/*
 * Checks compression and decompression against each other, then the size limit and the errors for
 * damaged input. The second argument of gunzip is the largest output it may produce. Inputs are
 * built in the tests, so no stored archives are needed.
 */
#include <gtest/gtest.h>

#include "util/gzip.h"

using namespace quarnctl::util;

TEST(Gzip, RoundTripsAtEveryLevel) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += std::to_string(i * 7919 % 1000) + ",";
  for (int level : {1, 6, 9}) {
    auto compressed = gzipCompress(data, level);
    ASSERT_TRUE(compressed) << level;
    EXPECT_TRUE(hasGzipMagic(*compressed));
    EXPECT_LT(compressed->size(), data.size());
    // The limit equals the output size exactly, which must still pass; below, empty output passes
    // with a limit of 0.
    EXPECT_EQ(gunzip(*compressed, data.size()).value(), data);
  }
  EXPECT_EQ(gunzip(gzipCompress("").value(), 0).value(), "");
}

TEST(Gzip, CapsTheDecompressedSize) {
  std::string zeros = gzipCompress(std::string(1 << 20, '\0')).value();
  EXPECT_TRUE(gunzip(zeros, 1 << 20));
  // One byte under the 1048576 that the stream expands to.
  auto capped = gunzip(zeros, (1 << 20) - 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "gzip: decompressed data exceeds the limit of 1048575 bytes");
}

TEST(Gzip, ReportsCutAndCorruptStreams) {
  std::string compressed = gzipCompress(std::string(5000, 'x') + "tail").value();
  std::string corrupt = compressed;
  // The middle lies past the magic bytes, so the damage is met after the header is recognised. The
  // expected text is just the prefix, as the complaint may differ.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"cut short", compressed.substr(0, compressed.size() / 2), "gzip: unexpected EOF"},
      {"empty", "", "gzip: unexpected EOF"},
      {"not gzip", "plain text, not compressed", "gzip: invalid data"},
      {"corrupt", corrupt, "gzip:"},
  };
  for (const auto& c : cases) {
    auto got = gunzip(c.data, 1 << 20);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": " << got.error().message();
  }
  EXPECT_FALSE(hasGzipMagic("\x1f\x8b"));
}
