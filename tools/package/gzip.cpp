// One gzip member in and out, with zlib.
#include <zlib.h>

#include <algorithm>
#include <string>

#include "package.h"

namespace vantor::package {
namespace {

// 1 MiB: the output step when inflating, and both the input and the output step when deflating.
constexpr size_t kChunk = 1 << 20;

// zlib's own message wins; the switch covers return codes for which z.msg is unset.
std::string zlibMessage(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  switch (rc) {
    case Z_BUF_ERROR: return "unexpected end of data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_DATA_ERROR: return "invalid data";
    default: return "zlib error " + std::to_string(rc);
  }
}

}  // namespace

std::vector<uint8_t> gunzip(std::span<const uint8_t> in, GzipInfo* info, uint64_t maxSize,
                            const Progress& progress) {
  // A gzip member has a 10-byte header and an 8-byte trailer, so this check also keeps the trailer
  // read below in range.
  if (in.size() < 18) throw PackageError("compressed body is too short for a gzip member");
  if (in[0] != 0x1f || in[1] != 0x8b) throw PackageError("compressed body: incorrect header check");
  if (info) {
    info->flags = in[3];
    info->mtime = uint32_t(in[4]) | uint32_t(in[5]) << 8 | uint32_t(in[6]) << 16 |
                  uint32_t(in[7]) << 24;
    info->xfl = in[8];
    info->os = in[9];
  }
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect the gzip wrapper and check its CRC and length fields.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw PackageError("cannot start the decompressor");
  std::vector<uint8_t> out;
  // The trailer's size field (modulo 4 GiB) is a good first guess.
  uint32_t isize = uint32_t(in[in.size() - 4]) | uint32_t(in[in.size() - 3]) << 8 |
                   uint32_t(in[in.size() - 2]) << 16 | uint32_t(in[in.size() - 1]) << 24;
  // Reserves the smallest of the trailer size, maxSize and 1032 times the input plus 64, so a
  // forged trailer cannot force a huge reservation; e.g. 100 input bytes with an ISIZE near 4 GiB
  // reserve 103264 bytes.
  out.reserve(std::min<uint64_t>({uint64_t(isize), maxSize, uint64_t(in.size()) * 1032 + 64}));
  size_t consumed = 0;
  int rc = Z_OK;
  uint64_t lastReport = 0;
  while (rc != Z_STREAM_END) {
    // avail_in is an unsigned 32-bit uInt, so at most 1 GiB of input is offered per call.
    size_t avail = std::min<size_t>(in.size() - consumed, 1u << 30);
    z.next_in = const_cast<Bytef*>(in.data() + consumed);
    z.avail_in = uInt(avail);
    size_t before = out.size();
    size_t room = kChunk;
    // Near the limit, room shrinks to one byte past maxSize, so too much output shows up after a
    // single call; e.g. maxSize 10 with 4 bytes already out gives room 7.
    if (uint64_t(before) + room > maxSize) room = size_t(maxSize - before) + 1;
    out.resize(before + room);
    z.next_out = out.data() + before;
    z.avail_out = uInt(room);
    rc = inflate(&z, Z_NO_FLUSH);
    consumed += avail - z.avail_in;
    out.resize(before + (room - z.avail_out));
    if (rc == Z_STREAM_END) break;
    // Stalled means that inflate neither took input nor produced output.
    bool stalled = out.size() == before && z.avail_in == avail;
    // A buffer error or a stall after all input is consumed means the member is cut short.
    if ((rc == Z_BUF_ERROR || stalled) && consumed == in.size()) {
      inflateEnd(&z);
      throw PackageError("compressed body: unexpected end of data (truncated gzip member)");
    }
    // Any other zlib error, or a stall with input left, is reported with zlib's message.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || stalled) {
      std::string msg = zlibMessage(z, rc);
      inflateEnd(&z);
      throw PackageError("compressed body: " + msg);
    }
    if (out.size() > maxSize) {
      inflateEnd(&z);
      throw PackageError("compressed body inflates to more than " + std::to_string(maxSize) +
                         " bytes");
    }
    // Reports progress at most once per 8 MiB of input consumed, plus one final call.
    if (progress && consumed - lastReport >= (8u << 20)) {
      lastReport = consumed;
      progress(consumed, in.size());
    }
  }
  // Inflation stops at the end of the first member; bytes after it are only counted as
  // trailingBytes.
  inflateEnd(&z);
  if (progress) progress(in.size(), in.size());
  if (info) {
    info->memberSize = consumed;
    info->trailingBytes = in.size() - consumed;
  }
  return out;
}

struct GzipWriter::State {
  z_stream z{};
  gz_header head{};
};

GzipWriter::GzipWriter(int level) : state_(new State) {
  if (deflateInit2(&state_->z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete state_;
    throw PackageError("cannot start the compressor");
  }
  // With time 0, OS code 3 and no name or comment fields, equal input gives byte-equal output.
  state_->head.time = 0;
  state_->head.os = 3;
  // The header lives in State beside the stream, because zlib keeps a pointer to it until the
  // header has been written.
  deflateSetHeader(&state_->z, &state_->head);
}

GzipWriter::~GzipWriter() {
  deflateEnd(&state_->z);
  delete state_;
}

// Feeds the input in chunks of at most kChunk, and only the last chunk carries the caller's flush
// mode.
void GzipWriter::run(std::span<const uint8_t> data, int flush) {
  z_stream& z = state_->z;
  size_t consumed = 0;
  // The do-while runs once even for an empty span, which is how finish() passes Z_FINISH with no
  // data.
  do {
    size_t avail = std::min<size_t>(data.size() - consumed, kChunk);
    z.next_in = const_cast<Bytef*>(data.data() + consumed);
    z.avail_in = uInt(avail);
    bool last = consumed + avail == data.size();
    int f = last ? flush : Z_NO_FLUSH;
    int rc;
    do {
      size_t before = out_.size();
      out_.resize(before + kChunk);
      z.next_out = out_.data() + before;
      z.avail_out = uInt(kChunk);
      rc = deflate(&z, f);
      out_.resize(before + (kChunk - z.avail_out));
      if (rc == Z_STREAM_ERROR) throw PackageError("compression failed");
    } while (z.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
    consumed += avail;
  } while (consumed < data.size());
}

void GzipWriter::write(std::span<const uint8_t> data) {
  // Empty writes are skipped, since Z_NO_FLUSH with no input produces nothing.
  if (!data.empty()) run(data, Z_NO_FLUSH);
}

std::vector<uint8_t> GzipWriter::finish() {
  run({}, Z_FINISH);
  return std::move(out_);
}

std::vector<uint8_t> gzip(std::span<const uint8_t> in, int level, const Progress& progress) {
  GzipWriter w(level);
  // Feeds the input in 8 MiB slices so that progress can be reported between them.
  for (size_t at = 0; at < in.size(); at += 8u << 20) {
    w.write(in.subspan(at, std::min<size_t>(8u << 20, in.size() - at)));
    if (progress) progress(at, in.size());
  }
  std::vector<uint8_t> out = w.finish();
  if (progress) progress(in.size(), in.size());
  return out;
}

}  // namespace vantor::package
