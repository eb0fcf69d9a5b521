// Reading and writing of project packages: the "OSTRPACK" container with a
// JSON header and one gzip member holding the metadata JSON, the folders JSON
// and the item files back to back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantor::package {

// Keys keep their order: the order of metadata keys is part of the layout.
using Json = nlohmann::ordered_json;

// Every failure to read or write a package; the message says what is wrong.
class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'P', 'A', 'C', 'K'};
inline constexpr size_t kPrefixSize = 12;  // magic and header length

// Called now and then during long work with bytes done and bytes in total.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// --- container -------------------------------------------------------------

struct Container {
  bool magicOk = false;                 // the first 8 bytes are "OSTRPACK"
  int32_t headerLength = 0;             // as stored
  Json header;                          // the parsed header object
  std::span<const uint8_t> compressed;  // everything after the header
};

// Splits a package into header and compressed body. Throws PackageError
// when the file is too short, the header length is out of range or the
// header is not a JSON object. The magic itself is reported, not enforced.
Container readContainer(std::span<const uint8_t> bytes);

// --- gzip -----------------------------------------------------------------

struct GzipInfo {
  uint8_t flags = 0;       // FLG byte: optional header fields present
  uint32_t mtime = 0;      // modification time
  uint8_t xfl = 0;         // extra flags
  uint8_t os = 0;          // operating-system code
  size_t memberSize = 0;   // bytes of the member, header to trailer
  size_t trailingBytes = 0;  // bytes after the first member
};

// Inflates the first gzip member of `in`. Throws PackageError with the
// decompressor's message on damaged data, or when the output would exceed
// `maxSize` bytes.
std::vector<uint8_t> gunzip(std::span<const uint8_t> in, GzipInfo* info = nullptr,
                            uint64_t maxSize = UINT64_MAX,
                            const Progress& progress = {});

// Deflates `in` into one gzip member without optional header fields, with
// modification time 0 and operating-system code 3, so equal input gives
// equal output.
std::vector<uint8_t> gzip(std::span<const uint8_t> in, int level = 6,
                          const Progress& progress = {});

// Streams data into one gzip member with the same fixed header as gzip().
class GzipWriter {
 public:
  explicit GzipWriter(int level = 6);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  void write(std::span<const uint8_t> data);
  // Ends the member and hands out the compressed bytes.
  std::vector<uint8_t> finish();

 private:
  void run(std::span<const uint8_t> data, int flush);
  struct State;
  State* state_;
  std::vector<uint8_t> out_;
};

// --- hashing --------------------------------------------------------------

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::span<const uint8_t> data);
std::string sha256Hex(std::string_view text);

// --- reading --------------------------------------------------------------

struct FileRange {
  uint64_t offset = 0;  // from the start of the body
  uint64_t size = 0;    // clamped to the bytes the body has
  uint64_t declaredSize = 0;  // the record's `filesize`
};

struct Package {
  Json header;
  Json metadata;  // item id -> record, in stored order
  Json folders;   // array of folder records
  std::vector<uint8_t> body;  // the decompressed body
  uint64_t dataOffset = 0;    // start of the data region in the body
  GzipInfo gzip;
  bool magicOk = false;
  // Item id -> its file in the body, for every record with a nonzero
  // `filesize`. A range past the end of the body holds the bytes that exist.
  std::map<std::string, FileRange> files;

  std::string rootId() const;
  // The root item's record; throws PackageError when it is missing.
  const Json& rootRecord() const;
  // The bytes of an item's file, empty for an item without file.
  std::span<const uint8_t> file(const std::string& id) const;
};

struct ReadOptions {
  uint64_t maxBodySize = UINT64_MAX;
  Progress progress;
  // Off: records need not be objects with `folder` and `links`, and links
  // and the root need not resolve (for tools that look at damaged packages).
  bool checkRecords = true;
};

// Parses a whole package. Throws PackageError with a clear message when it
// cannot be read: a damaged container or gzip member, header, metadata or
// folders that are not valid JSON of the right shape, sizes past the end of
// the body, no record under the root id, a record without `folder` or
// `links`, or a link reachable from the root whose target is missing.
Package readPackage(std::span<const uint8_t> bytes, const ReadOptions& options = {});

// Reads a whole file; throws PackageError naming the path on failure.
std::vector<uint8_t> readFile(const std::filesystem::path& path);
// Writes a whole file through a temporary beside it, so a failed write
// leaves no partial file; throws PackageError on failure.
void writeFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data);

Package readPackageFile(const std::filesystem::path& path, const ReadOptions& options = {});

// JSON values nested deeper than this are refused: printing and copying
// them would recurse that deep.
inline constexpr size_t kMaxJsonDepth = 512;
// Whether `value` nests deeper than `limit` levels (checked without recursion).
bool nestsDeeperThan(const Json& value, size_t limit);

// --- layout ---------------------------------------------------------------

// The order of metadata keys the writer uses: a depth-first walk of links
// from the root (each item at its first visit), then the items no link
// reaches in the order given. Links to missing items are skipped.
std::vector<std::string> linkOrder(const Json& metadata, const std::string& rootId);

// --- writing --------------------------------------------------------------

struct WriteItem {
  std::string id;
  // The record without file fields; the writer adds `filesize`,
  // `packageFileOffset`, `hash`, `mimeType`, `filename`, `itemSize` and
  // `totalSize` at its end (replacing any it carries).
  Json record;
  bool hasFile = false;
  std::vector<uint8_t> file;
  std::string mimeType;
  std::string filename;
};

struct WriteInput {
  std::string rootId;
  std::string rootFolder;
  Json folders = Json::array();
  // Items no link reaches are written in this order after the linked ones.
  std::vector<WriteItem> items;
};

struct WriteOptions {
  int level = 6;
  Progress progress;  // over the body bytes
};

// Writes a package in the canonical layout: metadata keys in depth-first link
// order from the root, then the unreachable items; files in key order from
// offset 0 without gaps; compact JSON; one gzip member with modification
// time 0 and operating-system code 3. `itemSize` is the byte length of the
// compact record before `itemSize` and `totalSize` are added.
std::vector<uint8_t> writePackage(const WriteInput& input, const WriteOptions& options = {});

// The compact JSON text the writer uses (invalid UTF-8 replaced).
std::string compactJson(const Json& value);

}  // namespace vantor::package
