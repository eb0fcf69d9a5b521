// The table this test links was written by vantor-embed at build time from
// the files under tests/data: every entry decodes to its file's bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Brotli.h"
#include "EmbeddedAssets.h"

using namespace vantor::assets;

namespace {
std::string readSource(const std::string& name) {
  std::ifstream in(std::string(EMBED_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(AssetTable, RoundTripsThroughTheAssembler) {
  AssetTable table = embeddedAssetTable();
  ASSERT_EQ(table.entries().size(), 3u);
  EXPECT_EQ(std::string(embeddedProductName()), "Demo \"Quoted\" \\ Ünïcode");
  struct Expect {
    const char* key;
    const char* file;
  };
  for (Expect e : {Expect{"/index.html", "page.html"}, Expect{"/noise.bin", "noise.bin"},
                   Expect{"/empty.txt", "empty.txt"}}) {
    SCOPED_TRACE(e.key);
    const AssetEntry* entry = table.find(e.key);
    ASSERT_NE(entry, nullptr);
    std::string expected = readSource(e.file);
    EXPECT_EQ(entry->decodedSize, expected.size());
    ByteBuffer out;
    std::string error;
    ASSERT_TRUE(brotliDecode(entry->stream, entry->decodedSize, out, error)) << error;
    EXPECT_EQ(std::string(out.view()), expected);
  }
  EXPECT_EQ(table.find("/missing"), nullptr);
}
