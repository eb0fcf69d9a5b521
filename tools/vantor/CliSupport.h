// Argument parsing, progress lines and messages shared by the package commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "package/package.h"

namespace vantor::cli {

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options with a value
  std::set<std::string> flags;                // options without one
  bool has(const std::string& f) const { return flags.count(f) > 0; }
};

// Parses `args`; options in `withValue` take the next argument. Prints the
// problem with the command's name and returns false on bad arguments.
bool parseArgs(const char* command, std::span<char*> args, const std::set<std::string>& withValue,
               const std::set<std::string>& flags, Args& out);

// A progress reporter drawing one line on stderr, or none when stderr is not
// a terminal.
package::Progress progressLine(const std::string& label);
// Ends a progress line if one was drawn.
void endProgress();

// The catalogue named by --catalogue, or the built-in one; prints the
// problem and returns null when it cannot be read.
const authoring::Catalogue* loadCatalogue(const char* command, const Args& args,
                                          std::optional<authoring::Catalogue>& storage);

std::string bytesText(uint64_t n);

}  // namespace vantor::cli
