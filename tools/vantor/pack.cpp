// vantor pack FOLDER -o FILE.pkg
#include <cstdio>
#include <span>

#include "CliSupport.h"
#include "ProjectFolder.h"

namespace vantor {

namespace {
const char* kHelp =
    "usage: vantor pack FOLDER -o FILE.pkg [--catalogue FILE] [--level N]\n"
    "\n"
    "Packs a project folder into a package. Every item file of the folder\n"
    "becomes a record with the field definitions of its type from the item\n"
    "type catalogue; the package's layout is fixed, so packing the same\n"
    "folder again gives the same bytes.\n"
    "\n"
    "  -o FILE          the package to write (replaced only on success)\n"
    "  --catalogue FILE read the item type catalogue from FILE instead of the\n"
    "                   built-in copy\n"
    "  --level N        gzip compression level 1 to 9 (default 6)\n"
    "\n"
    "Problems in the folder (broken JSON, unknown types or fields, references\n"
    "to missing items, duplicate names, missing files) are listed on stderr\n"
    "and no package is written. docs/project-format.md describes the folder.\n";
}

// Exits 2 for usage mistakes, 1 when the catalogue, the folder or the write fails, and 0 after a
// package is written.
int runPack(std::span<char*> argv) {
  cli::Args args;
  // The options in the first list are the ones that take a value; inspect passes its --json in the
  // second list.
  if (!cli::parseArgs("pack", argv, {"-o", "--output", "--catalogue", "--level"}, {}, args)) return 2;
  if (args.has("--help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // When both -o and --output are given, -o wins. When neither is given, operator[] yields an
  // empty string, which the next check rejects.
  std::string out = args.values.count("-o") ? args.values["-o"] : args.values["--output"];
  if (args.positional.size() != 1 || out.empty()) {
    std::fputs("vantor pack: needs one FOLDER and -o FILE.pkg (see 'vantor pack --help')\n", stderr);
    return 2;
  }
  int level = 6;
  if (args.values.count("--level")) {
    const std::string& l = args.values["--level"];
    // Only a single digit from 1 to 9 passes, so "0", "10" and "06" are all refused.
    if (l.size() != 1 || l[0] < '1' || l[0] > '9') {
      std::fputs("vantor pack: --level takes a number from 1 to 9\n", stderr);
      return 2;
    }
    level = l[0] - '0';
  }
  std::optional<authoring::Catalogue> storage;
  const authoring::Catalogue* catalogue = cli::loadCatalogue("pack", args, storage);
  // A null catalogue ends the command with 1, and nothing more is printed here.
  if (!catalogue) return 1;
  const std::string& folder = args.positional[0];
  try {
    authoring::ProjectRead read = authoring::readProjectFolder(folder, *catalogue);
    // Warnings do not stop packing; only problems do, thrown together as one ProjectError.
    for (const std::string& w : read.warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    package::WriteOptions options;
    options.level = level;
    options.progress = cli::progressLine("vantor pack: compressing");
    std::vector<uint8_t> bytes = package::writePackage(read.input, options);
    cli::endProgress();
    package::writeFileAtomic(out, bytes);
    std::printf("packed %zu items (%zu files, %s) and %zu folders into %s (%s)\n",
                read.input.items.size(), read.fileCount, cli::bytesText(read.fileBytes).c_str(),
                read.input.folders.size(), out.c_str(), cli::bytesText(bytes.size()).c_str());
    return 0;
  } catch (const authoring::ProjectError& e) {
    // Every collected problem is printed, then a count with a plural: one problem gives "1
    // problem", three give "3 problems".
    for (const std::string& p : e.problems) std::fprintf(stderr, "vantor pack: %s\n", p.c_str());
    std::fprintf(stderr, "vantor pack: %zu problem%s; no package written\n", e.problems.size(),
                 e.problems.size() == 1 ? "" : "s");
    return 1;
  } catch (const std::exception& e) {
    cli::endProgress();
    std::fprintf(stderr, "vantor pack: %s; no package written\n", e.what());
    return 1;
  }
}

}  // namespace vantor
