/*
 * Checks the brotli helpers: round trips across qualities and output size hints, rejection of
 * truncated, padded or garbage streams, and the quality chosen for noise versus small and large
 * repetitive text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Brotli.h"

using namespace vantor::assets;

TEST(Brotli, RoundTripsAtEveryQualityAndSizeHint) {
  std::vector<uint8_t> data;
  // Repeats a six-byte pattern whose byte values shift up by one every 9973 positions, so the data
  // compresses well without being a single repeated block.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<uint8_t>("abcabd"[i % 6] + i / 9973));
  for (int quality : {0, 1, 5, 11}) {
    std::vector<uint8_t> stream = brotliEncode(data, quality);
    // Hint 7 is far below the output size and data.size() is exact, so decoding must grow past an
    // undersized hint as well as use an exact one.
    for (std::size_t hint : {std::size_t(0), std::size_t(7), data.size()}) {
      ByteBuffer out;
      std::string error;
      ASSERT_TRUE(brotliDecode(stream, hint, out, error)) << error;
      EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()), data);
    }
  }
  ByteBuffer out;
  std::string error;
  // Empty input encoded at the top quality must decode to an empty buffer.
  ASSERT_TRUE(brotliDecode(brotliEncode({}, 11), 0, out, error));
  EXPECT_TRUE(out.empty());
}

TEST(Brotli, RejectsDamagedStreams) {
  std::vector<uint8_t> data(5000, 'x');
  std::vector<uint8_t> stream = brotliEncode(data, 5);
  ByteBuffer out;
  std::string error;
  std::vector<uint8_t> truncated(stream.begin(), stream.end() - 2);
  EXPECT_FALSE(brotliDecode(truncated, 0, out, error));
  EXPECT_NE(error.find("truncated"), std::string::npos);
  std::vector<uint8_t> trailing = stream;
  // A zero byte after a complete stream must make decoding fail.
  trailing.push_back(0);
  EXPECT_FALSE(brotliDecode(trailing, 0, out, error));
  EXPECT_FALSE(brotliDecode(std::vector<uint8_t>{0xff, 0xff, 0xff}, 0, out, error));
}

TEST(Brotli, PicksQualityByContent) {
  std::mt19937 rng(1);
  std::vector<uint8_t> noise(3u << 20);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  // Random bytes get quality 1, while repetitive text gets 11 at 100000 bytes but 5 at 8 MiB, so
  // size as well as content decides the quality.
  EXPECT_EQ(chooseBrotliQuality(noise), 1);
  std::vector<uint8_t> smallText(100000, 'a');
  EXPECT_EQ(chooseBrotliQuality(smallText), 11);
  std::vector<uint8_t> largeText(8u << 20, 'a');
  EXPECT_EQ(chooseBrotliQuality(largeText), 5);
}
