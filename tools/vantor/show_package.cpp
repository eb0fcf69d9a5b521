// vantor inspect FILE.pkg [--json]
#include <cstdio>
#include <span>

#include "CliSupport.h"
#include "Verify.h"

namespace vantor {

namespace {
const char* kHelp =
    "usage: vantor inspect FILE.pkg [--json]\n"
    "\n"
    "Shows a package: its header, item counts by type, folders, sizes, the\n"
    "tree of links from the root item and the items no link reaches.\n"
    "An item reached a second time is shown once more without its links.\n"
    "\n"
    "  --json   print the same as one JSON object\n";

// A string prints without quotes, a null prints "?", and any other value prints as JSON, so 42
// prints as 42.
std::string text(const package::Json& v) {
  return v.is_string() ? v.get<std::string>() : v.is_null() ? std::string("?") : v.dump();
}

// Indents two spaces per depth. A node reached through a link shows "usage -> " first. A missing
// item prints only its id and stops the recursion.
void printNode(const package::Json& n, int depth) {
  std::string pad(size_t(depth) * 2, ' ');
  std::string line = pad;
  if (n.contains("usage")) line += n["usage"].get<std::string>() + " -> ";
  if (n.value("missing", false)) {
    std::printf("%s%s (missing)\n", line.c_str(), text(n["id"]).c_str());
    return;
  }
  // value() with a null default turns an absent name or type into "?". Example: `Scenes[0]->Scene
  // -> "Main" (Scene) <id>, file 2 KiB`.
  line += "\"" + text(n.value("name", package::Json())) + "\" (" + text(n.value("type", package::Json())) +
          ") " + text(n["id"]);
  if (n.contains("fileSize")) line += ", file " + cli::bytesText(n["fileSize"].get<uint64_t>());
  if (n.value("seenAbove", false)) line += " (see above)";
  if (n.value("deeperNotShown", false)) line += " (deeper links not shown)";
  std::printf("%s\n", line.c_str());
  // Recursion follows the tree that inspectPackage built. Nodes marked seenAbove or deeperNotShown
  // carry the markers printed above.
  if (n.contains("children"))
    for (const package::Json& c : n["children"]) printNode(c, depth + 1);
}
}  // namespace

// Exits 2 for bad arguments, 1 when the file cannot be read or parsed, and 0 after printing.
int runInspect(std::span<char*> argv) {
  cli::Args args;
  if (!cli::parseArgs("inspect", argv, {}, {"--json"}, args)) return 2;
  if (args.has("--help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.positional.size() != 1) {
    std::fputs("vantor inspect: needs one FILE.pkg (see 'vantor inspect --help')\n", stderr);
    return 2;
  }
  const std::string& file = args.positional[0];
  package::Json info;
  std::vector<uint8_t> bytes;
  // The file is read before any progress line starts, so its failure is reported without calling
  // endProgress.
  try {
    bytes = package::readFile(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantor inspect: %s\n", e.what());
    return 1;
  }
  try {
    package::ReadOptions options;
    options.checkRecords = false;
    options.progress = cli::progressLine("vantor inspect: reading");
    package::Package pkg = package::readPackage(bytes, options);
    cli::endProgress();
    info = authoring::inspectPackage(pkg, bytes.size());
  } catch (const std::bad_alloc&) {
    cli::endProgress();
    std::fprintf(stderr, "vantor inspect: %s: out of memory\n", file.c_str());
    return 1;
  } catch (const std::exception& e) {
    cli::endProgress();
    std::fprintf(stderr, "vantor inspect: %s: %s\n", file.c_str(), e.what());
    return 1;
  }
  if (args.has("--json")) {
    // Indent 2 and no ASCII escaping. The replace handler prints invalid UTF-8 in names as
    // replacement characters instead of throwing.
    std::printf("%s\n", info.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  // Header fields are read with value() and a null default, so any that are absent print as "?".
  const package::Json& h = info["header"];
  std::printf("package %s: %s\n", file.c_str(), cli::bytesText(info["fileSize"].get<uint64_t>()).c_str());
  std::printf("header: root %s, type %s, root folder %s\n", text(h.value("root", package::Json())).c_str(),
              text(h.value("type", package::Json())).c_str(), text(h.value("rootFolder", package::Json())).c_str());
  std::printf("body: %s (metadata %s, folders %s, data %s)%s\n",
              cli::bytesText(info["bodySize"].get<uint64_t>()).c_str(),
              text(h.value("metadataSize", package::Json())).c_str(),
              text(h.value("foldersSize", package::Json())).c_str(),
              cli::bytesText(info["dataRegionSize"].get<uint64_t>()).c_str(),
              info["magicOk"].get<bool>() ? "" : "; the magic is not OSTRPACK");
  std::printf("items: %s, %s with a file (%s)\n", text(info["items"]).c_str(),
              text(info["itemsWithFile"]).c_str(), cli::bytesText(info["fileBytes"].get<uint64_t>()).c_str());
  for (auto& [type, count] : info["types"].items()) std::printf("  %-20s %s\n", type.c_str(), text(count).c_str());
  std::printf("folders: %zu\n", info["folders"].size());
  for (const package::Json& f : info["folders"])
    std::printf("  %s (%s item%s)\n", text(f["path"]).c_str(), text(f["items"]).c_str(),
                f["items"].get<uint64_t>() == 1 ? "" : "s");
  std::printf("links from the root:\n");
  // The root's tree and each unreachable item all start at depth 1.
  printNode(info["tree"], 1);
  std::printf("reached by no link: %zu\n", info["unreachable"].size());
  for (const package::Json& n : info["unreachable"]) printNode(n, 1);
  return 0;
}

}  // namespace vantor
