// vantor unpack FILE.pkg -o FOLDER
#include <cstdio>
#include <span>

#include "CliSupport.h"
#include "ProjectFolder.h"

namespace vantor {

namespace {
const char* kHelp =
    "usage: vantor unpack FILE.pkg -o FOLDER [--catalogue FILE]\n"
    "\n"
    "Writes a package as a project folder: one JSON file per item with its\n"
    "field values and references by relative path, the item's file beside\n"
    "it. 'vantor pack' of the folder gives back the same bytes for packages\n"
    "that vantor wrote.\n"
    "\n"
    "  -o FOLDER        where to write; must not exist or be an empty folder\n"
    "  --catalogue FILE read the item type catalogue from FILE\n";
}

int runUnpack(std::span<char*> argv) {
  cli::Args args;
  // Options listed here take a value; parse failure exits with 2, the usage-error code, while
  // runtime failures below exit with 1.
  if (!cli::parseArgs("unpack", argv, {"-o", "--output", "--catalogue"}, {}, args)) return 2;
  if (args.has("--help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // When both -o and --output are given, -o wins; when neither is, operator[] inserts and returns
  // an empty string, so the empty check below rejects it.
  std::string out = args.values.count("-o") ? args.values["-o"] : args.values["--output"];
  if (args.positional.size() != 1 || out.empty()) {
    std::fputs("vantor unpack: needs one FILE.pkg and -o FOLDER (see 'vantor unpack --help')\n", stderr);
    return 2;
  }
  std::optional<authoring::Catalogue> storage;
  // storage holds a catalogue read from a file; a null pointer ends the run with exit code 1.
  const authoring::Catalogue* catalogue = cli::loadCatalogue("unpack", args, storage);
  if (!catalogue) return 1;
  try {
    package::ReadOptions options;
    options.progress = cli::progressLine("vantor unpack: reading");
    // Record checking is switched off for this read, unlike the stricter checks of 'vantor
    // verify'.
    options.checkRecords = false;
    package::Package pkg = package::readPackageFile(args.positional[0], options);
    // endProgress runs on every path after the progress line starts, including both catch
    // branches, so the line is closed before further output.
    cli::endProgress();
    authoring::UnpackReport report = authoring::writeProjectFolder(pkg, out, *catalogue);
    for (const std::string& w : report.warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    std::printf("unpacked %zu items (%zu files) in %zu folders into %s\n", report.items,
                report.files, report.folders, out.c_str());
    return 0;
  } catch (const std::bad_alloc&) {
    cli::endProgress();
    std::fprintf(stderr, "vantor unpack: out of memory\n");
    return 1;
  } catch (const std::exception& e) {
    cli::endProgress();
    std::fprintf(stderr, "vantor unpack: %s\n", e.what());
    return 1;
  }
}

}  // namespace vantor
