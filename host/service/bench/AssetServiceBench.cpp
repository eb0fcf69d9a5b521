// Times answering "/data.pkg" for a package-sized entry through the asset
// service against the brotli command-line decoder on the same stream.
//   assets_bench STREAM_OUT    (writes the stream it measured for the anchor)
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "AssetService.h"
#include "Brotli.h"

using namespace vantor::assets;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: assets_bench STREAM_OUT\n");
    return 2;
  }
  // 80 MB shaped like a project package: 10 % JSON-like text, the rest
  // media that barely compresses (meshes, images, audio).
  const std::size_t size = 80u << 20;
  std::vector<uint8_t> data;
  data.reserve(size);
  const std::string text = R"({"name":"Mesh","type":"Mesh","fields":{"Transform":{"x":0,"y":1,"z":2}},"links":[]},)";
  while (data.size() < size / 10) data.insert(data.end(), text.begin(), text.end());
  std::mt19937_64 rng(7);
  while (data.size() < size) {
    uint64_t v = rng();
    // Slightly structured noise: compresses a few percent, like real media.
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>((v >> (i * 8)) & (i % 4 ? 0xff : 0x7f)));
  }
  int quality = chooseBrotliQuality(data);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> stream = brotliEncode(data, quality);
  double encodeS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::FILE* f = std::fopen(argv[1], "wb");
  std::fwrite(stream.data(), 1, stream.size(), f);
  std::fclose(f);

  AssetTable table({{"/index.html", stream, 0}, {"/data.pkg", stream, data.size()}});
  AssetService service(table, "app://player");
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    AssetResponse r = service.serve("app://player/data.pkg");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.body.size() != data.size()) {
      std::fprintf(stderr, "wrong size served\n");
      return 1;
    }
    best = std::min(best, s);
  }
  std::printf("entry %.1f MB, stream %.1f MB at quality %d (encoded in %.2f s)\n", data.size() / 1e6,
              stream.size() / 1e6, quality, encodeS);
  std::printf("service_ms=%.1f\n", best * 1000);
  return 0;
}
