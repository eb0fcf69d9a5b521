// vantor-embed: compresses files into an embedded asset table.
//   vantor-embed -o table.S [--name NAME] KEY=FILE...
// Writes table.S and, beside it, one brotli stream per entry (table.S.N.br).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "AssetTableWriter.h"

int main(int argc, char** argv) {
  using namespace vantor::embed;
  std::string out, name;
  std::vector<std::pair<std::string, std::string>> inputs;
  // Options and inputs may come in any order, and a later -o or --name replaces an earlier one. An
  // -o or --name with no value after it falls through to the unexpected-argument error.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("usage: vantor-embed -o TABLE.S [--name NAME] KEY=FILE...\n");
      return 0;
    }
    if (a == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (auto eq = a.find('='); eq != std::string::npos && !a.empty() && a[0] == '/') {
      inputs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      std::fprintf(stderr, "vantor-embed: unexpected argument '%s'\n", argv[i]);
      return 2;
    }
  }
  if (out.empty() || inputs.empty()) {
    std::fprintf(stderr, "usage: vantor-embed -o TABLE.S [--name NAME] KEY=FILE...\n");
    return 2;
  }
  try {
    std::vector<TableFile> files;
    // Streams are written beside the table as TABLE.S.0.br, TABLE.S.1.br and so on, in argument
    // order; the assembly is written last.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::vector<uint8_t> data = readFile(inputs[i].second);
      files.push_back(compressToFile(inputs[i].first, data, out + "." + std::to_string(i) + ".br"));
    }
    std::string assembly = assetTableAssembly(files, name);
    writeFile(out, {reinterpret_cast<const uint8_t*>(assembly.data()), assembly.size()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantor-embed: %s\n", e.what());
    return 1;
  }
  return 0;
}
