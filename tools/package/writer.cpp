// Writing a package in the canonical layout.
#include <cstring>
#include <unordered_map>

#include "package.h"

namespace vantor::package {
namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Fields the writer computes itself. They are erased from each input record so values supplied by
// the caller never reach the output.
const char* const kFileFields[] = {"filesize", "packageFileOffset", "hash", "mimeType",
                                   "filename", "itemSize", "totalSize"};

}  // namespace

// Dumps with no whitespace, keeps non-ASCII as UTF-8 and replaces invalid UTF-8 instead of
// throwing. The header sizes are lengths of these dumps.
std::string compactJson(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Orders items by linkOrder over stubs that hold only their links. It then lays out the body as
// compact metadata, compact folders and the file bytes in that same order, gzips it, and prefixes
// the magic, header length and header. Offsets run from 0 without gaps: files of 3, 2 and 11 bytes
// get 0, 3 and 5, and a record without a file takes the current offset.
std::vector<uint8_t> writePackage(const WriteInput& input, const WriteOptions& options) {
  std::unordered_map<std::string, const WriteItem*> byId;
  Json links = Json::object();  // id -> {links}, for the walk
  for (const WriteItem& item : input.items) {
    if (!byId.emplace(item.id, &item).second)
      throw PackageError("two items have the id " + item.id);
    Json stub = Json::object();
    auto l = item.record.find("links");
    stub["links"] = l != item.record.end() ? *l : Json::array();
    links[item.id] = std::move(stub);
  }
  if (!byId.count(input.rootId)) throw PackageError("the root item " + input.rootId + " is missing");
  std::vector<std::string> order = linkOrder(links, input.rootId);

  // The metadata object is written key by key: inserting into an ordered
  // JSON object is linear in its size.
  std::string metadataText = "{";
  uint64_t offset = 0;
  uint64_t dataSize = 0;
  for (const std::string& id : order) {
    const WriteItem& item = *byId[id];
    Json record = item.record;
    for (const char* key : kFileFields) record.erase(key);
    if (item.hasFile) {
      record["filesize"] = uint64_t(item.file.size());
      record["packageFileOffset"] = offset;
      record["hash"] = sha256Hex(item.file);
      record["mimeType"] = item.mimeType;
      record["filename"] = item.filename;
    } else {
      record["packageFileOffset"] = offset;
    }
    // itemSize is measured before itemSize and totalSize are added, so it counts the record
    // without them.
    uint64_t itemSize = compactJson(record).size();
    record["itemSize"] = itemSize;
    record["totalSize"] = itemSize + (item.hasFile ? item.file.size() : 0);
    if (item.hasFile) offset += item.file.size();
    if (metadataText.size() > 1) metadataText += ',';
    // The id goes through compactJson so it is quoted and escaped like any JSON string.
    metadataText += compactJson(Json(id));
    metadataText += ':';
    metadataText += compactJson(record);
  }
  metadataText += '}';
  dataSize = offset;

  std::string foldersText = compactJson(input.folders);
  const Json& rootRecord = byId[input.rootId]->record;
  Json header = Json::object();
  header["root"] = input.rootId;
  // The dump keeps the header keys in this insertion order. type is empty when the root record has
  // none.
  header["type"] = rootRecord.value("type", "");
  header["rootFolder"] = input.rootFolder;
  header["metadataSize"] = uint64_t(metadataText.size());
  header["foldersSize"] = uint64_t(foldersText.size());
  std::string headerText = compactJson(header);

  uint64_t total = metadataText.size() + foldersText.size() + dataSize;
  uint64_t done = 0;
  uint64_t lastReport = 0;
  GzipWriter gz(options.level);
  // Feeds data in 4 MiB slices and reports progress at most once per 4 MiB; a final call after
  // finish reports done equal to total.
  auto feed = [&](std::span<const uint8_t> data) {
    for (size_t at = 0; at < data.size(); at += 4u << 20) {
      size_t n = std::min<size_t>(4u << 20, data.size() - at);
      gz.write(data.subspan(at, n));
      done += n;
      if (options.progress && done - lastReport >= (4u << 20)) {
        lastReport = done;
        options.progress(done, total);
      }
    }
  };
  feed(bytesOf(metadataText));
  feed(bytesOf(foldersText));
  for (const std::string& id : order) {
    const WriteItem& item = *byId[id];
    if (item.hasFile) feed(item.file);
  }
  std::vector<uint8_t> compressed = gz.finish();
  if (options.progress) options.progress(total, total);

  std::vector<uint8_t> out(kPrefixSize + headerText.size() + compressed.size());
  std::memcpy(out.data(), kMagic, 8);
  uint32_t h = uint32_t(headerText.size());
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(h >> (8 * i));
  std::memcpy(out.data() + kPrefixSize, headerText.data(), headerText.size());
  // Guarded because memcpy needs valid pointers even for a zero-byte copy.
  if (!compressed.empty())
    std::memcpy(out.data() + kPrefixSize + headerText.size(), compressed.data(), compressed.size());
  return out;
}

}  // namespace vantor::package
