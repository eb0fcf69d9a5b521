// vantor: packs, inspects, verifies, serves and builds project packages.
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "Command.h"

namespace vantor {
// Each subcommand entry point receives only the arguments after the command name, and main returns
// its result as the process exit code.
int runPack(std::span<char*> args);
int runUnpack(std::span<char*> args);
int runInspect(std::span<char*> args);
int runVerify(std::span<char*> args);
int runServe(std::span<char*> args);
int runBuild(std::span<char*> args);
}  // namespace vantor

namespace {

using vantor::Command;

// Every subcommand, in the order `vantor --help` lists them.
const Command kCommands[] = {
    {"pack", "pack a project folder into a package", vantor::runPack},
    {"unpack", "write a package as a project folder", vantor::runUnpack},
    {"inspect", "show a package's header, items, folders and link tree", vantor::runInspect},
    {"verify", "check a package and list every problem", vantor::runVerify},
    {"serve", "serve a package to a browser on 127.0.0.1", vantor::runServe},
    {"build", "write a player executable that embeds a package", vantor::runBuild},
};

// The names are string_views, so both columns use %.*s with an explicit length. Each name is
// padded to nine characters so the summaries line up.
void printUsage(FILE* out) {
  std::fprintf(out, "usage: vantor COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : kCommands)
    std::fprintf(out, "  %-9.*s %.*s\n", int(c.name.size()), c.name.data(),
                 int(c.summary.size()), c.summary.data());
  std::fprintf(out, "\n'vantor COMMAND --help' describes one command.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Running with no command prints the usage to stderr and exits 2, as an unknown command does.
  // Only an explicit help request prints to stdout and exits 0.
  if (argc < 2) {
    printUsage(stderr);
    return 2;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printUsage(stdout);
    return 0;
  }
  // The span skips the program name and the command name, so "vantor pack a -o b" hands runPack
  // {"a", "-o", "b"}. The search is linear and the first match wins.
  for (const Command& c : kCommands)
    if (c.name == name) return c.run(std::span<char*>(argv + 2, argc - 2));
  std::fprintf(stderr, "vantor: unknown command '%s'\n\n", argv[1]);
  printUsage(stderr);
  return 2;
}
