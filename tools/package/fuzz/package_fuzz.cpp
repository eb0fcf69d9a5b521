// libFuzzer target: every reader of package bytes must answer damaged input
// with an error, never a crash. Run through bench/fuzz-package.
#include <unistd.h>

#include <cstdlib>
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
    package::writeFileAtomic(seed, package::writePackage(read.input));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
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
    authoring::inspectPackage(pkg, size);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    authoring::writeProjectFolder(pkg, scratch, catalogue);
    fs::remove_all(scratch, ec);
  } catch (const package::PackageError&) {
  }
  return 0;
}
