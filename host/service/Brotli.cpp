/*
 * Wraps the brotli library for whole buffers. brotliDecode streams one compressed entry into a
 * ByteBuffer, growing it as the decoder asks. chooseBrotliQuality picks a level by
 * trial-compressing samples, and brotliEncode compresses in one finishing call into a
 * worst-case-sized output.
 */
#include "Brotli.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <stdexcept>

namespace vantor::assets {

bool brotliDecode(std::span<const uint8_t> stream, std::size_t sizeHint, ByteBuffer& out,
                  std::string& error) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) {
    error = "out of memory creating the brotli decoder";
    return false;
  }
  // At least 4096 bytes keeps a zero hint from giving the decoder an empty window.
  out.clear();
  // One byte beyond the hint lets the decoder finish without a regrowth.
  out.resize(std::max<std::size_t>(sizeHint + 1, 4096));
  const uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::size_t written = 0;
  BrotliDecoderResult result;
  for (;;) {
    // Output pointers are recomputed each pass because growth may move the storage.
    uint8_t* next_out = out.data() + written;
    std::size_t avail_out = out.size() - written;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    written = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // Doubling keeps the written prefix, since ByteBuffer growth preserves contents up to its
      // size.
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  // Success also requires consuming all input; a valid stream followed by extra bytes is rejected.
  bool ok = result == BROTLI_DECODER_RESULT_SUCCESS;
  if (!ok) {
    error = result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                ? std::string("brotli stream is truncated")
                : std::string("brotli stream is damaged: ") +
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (avail_in != 0) {
    ok = false;
    error = "brotli stream has trailing bytes";
  }
  BrotliDecoderDestroyInstance(state);
  // On failure the output is emptied, so callers never see a partial decode.
  out.resize(ok ? written : 0);
  return ok;
}

int chooseBrotliQuality(std::span<const uint8_t> data) {
  constexpr std::size_t kSmall = 2u << 20;
  // Probe up to 8 samples of 64 KiB spread over the content at the fastest
  // quality: media that is already compressed barely shrinks.
  constexpr std::size_t kSample = 64u << 10;
  std::size_t in = 0, outBytes = 0;
  // Content up to 64 KiB is probed once. Larger content gets 8 samples starting evenly from 0 to
  // size minus 64 KiB, so the last sample ends at the data's end.
  const std::size_t samples = data.size() <= kSample ? 1 : 8;
  for (std::size_t i = 0; i < samples; ++i) {
    std::size_t start = samples == 1 ? 0 : (data.size() - kSample) * i / (samples - 1);
    auto part = data.subspan(start, std::min(kSample, data.size() - start));
    std::size_t bound = BrotliEncoderMaxCompressedSize(part.size());
    std::vector<uint8_t> tmp(bound ? bound : 64);
    std::size_t size = tmp.size();
    if (BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, part.size(),
                              part.data(), &size, tmp.data())) {
      in += part.size();
      outBytes += size;
    }
  }
  // A sample counts as incompressible when it shrinks by under 3 percent: 65536 bytes to 64000 is
  // 97.7 percent, giving quality 1. Empty data leaves in at 0 and gets 11.
  const bool incompressible = in > 0 && outBytes * 100 >= in * 97;
  if (incompressible) return 1;
  if (data.size() <= kSmall) return 11;
  return 5;
}

std::vector<uint8_t> brotliEncode(std::span<const uint8_t> data, int quality) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::runtime_error("out of memory creating the brotli encoder");
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  // Lower qualities use a 4 MiB window instead of 16 MiB.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, quality >= 5 ? 24 : 22);
  // The hint is capped at 1 GiB to fit the 32-bit parameter.
  BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT,
                            static_cast<uint32_t>(std::min<std::size_t>(data.size(), 1u << 30)));
  // An output above the worst-case bound lets one FINISH call complete; IsFinished confirms
  // nothing is pending.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 1024);
  const uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  uint8_t* next_out = out.data();
  std::size_t avail_out = out.size();
  bool ok = BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &avail_in, &next_in,
                                        &avail_out, &next_out, nullptr) &&
            BrotliEncoderIsFinished(state);
  BrotliEncoderDestroyInstance(state);
  if (!ok) throw std::runtime_error("brotli encoding failed");
  out.resize(out.size() - avail_out);
  return out;
}

}  // namespace vantor::assets
