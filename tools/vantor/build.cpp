// vantor build PACKAGE -o PATH: writes a player executable that embeds
// PACKAGE. The page, engine and icon come from this tool's own table; the
// package is compressed with the quality its content suggests, pulled into an
// assembler table with .incbin and linked with the prebuilt player library.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "AssetTableWriter.h"
#include "PlayerAssets.h"
#include "package/package.h"

extern char** environ;

namespace vantor {
namespace {

namespace fs = std::filesystem;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: vantor build PACKAGE -o PATH\n\n"
               "Writes a player executable at PATH that embeds PACKAGE together with the\n"
               "page and the engine. The window title is the name of the package's root item.\n"
               "Needs the C++ toolchain and the development libraries the player was built with.\n");
}

// The link command recipe written next to this executable when it was built:
// the compiler on the first line, then one argument per line.
std::vector<std::string> linkRecipe() {
  // Reading /proc/self/exe finds this executable's real location, so the recipe is found however
  // the tool was started.
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path recipe = self.parent_path() / "vantor-player.link";
  std::ifstream in(recipe);
  if (!in) throw std::runtime_error("cannot read the link recipe " + recipe.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (lines.empty()) throw std::runtime_error("the link recipe " + recipe.string() + " is empty");
  return lines;
}

int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp searches PATH for the compiler and returns an error number instead of setting
  // errno.
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  // waitpid is retried when interrupted by a signal, so the child's status is not lost.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives 128 plus the signal number, as shells report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantor-build-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so `pattern` ends up holding the created path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Errors are ignored so the destructor never throws, and the folder is removed on every path
    // out of runBuild's try block.
    fs::remove_all(path, ec);
  }
};

}  // namespace

int runBuild(std::span<char*> args) {
  std::string packagePath, outPath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "-o" && i + 1 < args.size()) {
      outPath = args[++i];
    } else if (packagePath.empty() && !a.starts_with("-")) {
      packagePath = a;
    } else {
      std::fprintf(stderr, "vantor build: unexpected argument '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (packagePath.empty() || outPath.empty()) {
    usage(stderr);
    return 2;
  }

  try {
    auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> bytes = embed::readFile(packagePath);
    std::string name;
    // The package is read only to take the root item's name for the window title; any read failure
    // becomes one message naming the file.
    try {
      package::Package pkg = package::readPackage(bytes);
      const package::Json& root = pkg.rootRecord();
      if (root.contains("name") && root["name"].is_string()) name = root["name"].get<std::string>();
    } catch (const std::exception& e) {
      throw std::runtime_error(packagePath + " is not a package the player can read: " + e.what());
    }
    // Without a name, the file stem is used: "games/demo.pkg" gives "demo".
    if (name.empty()) name = fs::path(packagePath).stem().string();

    std::unique_ptr<PlayerAssets> assets = loadPlayerAssets(packagePath, bytes);
    // clear alone keeps the capacity, so shrink_to_fit also asks to release the package bytes
    // before linking.
    bytes.clear();
    bytes.shrink_to_fit();

    TempDir tmp;
    std::vector<embed::TableFile> files;
    for (std::size_t i = 0; i < assets->table.entries().size(); ++i) {
      const assets::AssetEntry& e = assets->table.entries()[i];
      fs::path stream = tmp.path / ("entry" + std::to_string(i) + ".br");
      embed::writeFile(stream, e.stream);
      files.push_back({std::string(e.key), stream, e.decodedSize});
    }
    std::string assembly = embed::assetTableAssembly(files, name);
    fs::path tableSource = tmp.path / "assets.S";
    embed::writeFile(tableSource, {reinterpret_cast<const uint8_t*>(assembly.data()), assembly.size()});

    std::vector<std::string> recipe = linkRecipe();
    // The command is the compiler, the output, the table source, then the recipe's remaining
    // arguments in their order.
    std::vector<std::string> command = {recipe[0], "-o", outPath, tableSource.string()};
    command.insert(command.end(), recipe.begin() + 1, recipe.end());
    if (int rc = runProgram(command); rc != 0)
      throw std::runtime_error("linking the player failed (exit code " + std::to_string(rc) + ")");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Size in decimal megabytes: 12,345,678 bytes prints as 12.3 MB.
    std::fprintf(stderr, "wrote %s: player \"%s\", %.1f MB, in %.1f s\n", outPath.c_str(),
                 name.c_str(), fs::file_size(outPath) / 1e6, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantor build: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace vantor
