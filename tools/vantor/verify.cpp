// vantor verify FILE.pkg
#include <cstdio>
#include <span>

#include "CliSupport.h"
#include "Verify.h"

namespace vantor {

namespace {
const char* kHelp =
    "usage: vantor verify FILE.pkg [--catalogue FILE]\n"
    "\n"
    "Checks a package more strictly than the player reads it: the magic,\n"
    "header, sizes and offsets, the gzip member, the JSON parts, every file's\n"
    "SHA-256, links to missing items and link cycles, records without\n"
    "'folder' or 'links', files past the end of the body, item types and\n"
    "fields the item type catalogue does not know. Prints one line per\n"
    "problem and exits with 1 when there is any.\n"
    "\n"
    "  --catalogue FILE read the item type catalogue from FILE\n";
}

int runVerify(std::span<char*> argv) {
  cli::Args args;
  // Only --catalogue takes a value here; there is no -o.
  if (!cli::parseArgs("verify", argv, {"--catalogue"}, {}, args)) return 2;
  if (args.has("--help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.positional.size() != 1) {
    std::fputs("vantor verify: needs one FILE.pkg (see 'vantor verify --help')\n", stderr);
    return 2;
  }
  std::optional<authoring::Catalogue> storage;
  const authoring::Catalogue* catalogue = cli::loadCatalogue("verify", args, storage);
  if (!catalogue) return 1;
  // A reference into args.positional, valid as long as args lives.
  const std::string& file = args.positional[0];
  std::vector<uint8_t> bytes;
  // Only the file read is guarded; an exception from verifyPackage is not caught in this function.
  try {
    bytes = package::readFile(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantor verify: %s\n", e.what());
    return 1;
  }
  // Problems come back as a list rather than as exceptions, and the progress line reports
  // inflation.
  std::vector<authoring::Problem> problems =
      authoring::verifyPackage(bytes, *catalogue, cli::progressLine("vantor verify: inflating"));
  cli::endProgress();
  // Each problem goes to stdout as FILE: subject: message, while the count goes to stderr.
  for (const authoring::Problem& p : problems)
    std::printf("%s: %s: %s\n", file.c_str(), p.subject.c_str(), p.message.c_str());
  if (!problems.empty()) {
    std::fprintf(stderr, "vantor verify: %zu problem%s in %s\n", problems.size(),
                 problems.size() == 1 ? "" : "s", file.c_str());
    return 1;
  }
  // Reached only when the problem list is empty.
  std::printf("%s: ok\n", file.c_str());
  return 0;
}

}  // namespace vantor
