// libFuzzer target: every reader of package bytes must answer damaged input
// with an error, never a crash. Run through bench/fuzz-package.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Catalogue.h"
#include "ProjectFolder.h"
#include "Verify.h"
#include "package/package.h"

using namespace vantor;
namespace fs = std::filesystem;

namespace {
fs::path scratch;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = fs::temp_directory_path() / ("vantor-fuzz-" + std::to_string(getpid()));
  // With VANTOR_FUZZ_SEED=FILE and VANTOR_FUZZ_PROJECT=FOLDER, write a seed
  // package packed from a project folder.
  const char* seed = std::getenv("VANTOR_FUZZ_SEED");
  const char* project = std::getenv("VANTOR_FUZZ_PROJECT");
  if (seed && project) {
    auto read = authoring::readProjectFolder(project, authoring::Catalogue::builtIn());
    std::vector<uint8_t> pkg = package::writePackage(read.input);
    package::writeFileAtomic(seed, pkg);
    // The same package in the body form (below).
    package::Container c = package::readContainer(pkg);
    std::vector<uint8_t> body = package::gunzip(c.compressed);
    std::string header = package::compactJson(c.header);
    std::vector<uint8_t> form{'B'};
    form.insert(form.end(), header.begin(), header.end());
    form.push_back('\n');
    form.insert(form.end(), body.begin(), body.end());
    package::writeFileAtomic(std::string(seed) + ".body", form);
  }
  return 0;
}

// Mutations of a gzip member almost never pass its checksum, so inputs that
// start with 'B' hold "B" + header JSON + "\n" + body, and the package is
// built around them: the fuzzer then reaches the JSON and record checks.
std::vector<uint8_t> fromBodyForm(const uint8_t* data, size_t size) {
  const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', size));
  if (!nl) return {data, data + size};
  size_t headerSize = size_t(nl - data) - 1;
  std::vector<uint8_t> out(package::kMagic, package::kMagic + 8);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(headerSize >> (8 * i)));
  out.insert(out.end(), data + 1, nl);
  std::vector<uint8_t> gz = package::gzip(std::span<const uint8_t>(nl + 1, data + size), 1);
  out.insert(out.end(), gz.begin(), gz.end());
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> built;
  if (size > 0 && data[0] == 'B') built = fromBodyForm(data, size);
  std::span<const uint8_t> bytes = built.empty() ? std::span<const uint8_t>(data, size) : std::span<const uint8_t>(built);
  const auto& catalogue = authoring::Catalogue::builtIn();
  authoring::verifyPackage(bytes, catalogue);
  package::ReadOptions strict;
  strict.maxBodySize = 64u << 20;
  try {
    package::readPackage(bytes, strict);
  } catch (const package::PackageError&) {
  }
  package::ReadOptions lenient = strict;
  lenient.checkRecords = false;
  try {
    package::Package pkg = package::readPackage(bytes, lenient);
    authoring::inspectPackage(pkg, bytes.size());
    std::error_code ec;
    fs::remove_all(scratch, ec);
    authoring::writeProjectFolder(pkg, scratch, catalogue);
    fs::remove_all(scratch, ec);
  } catch (const package::PackageError&) {
  }
  return 0;
}
