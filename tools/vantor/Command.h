// One subcommand of the vantor tool.
#pragma once

#include <span>
#include <string_view>

namespace vantor {

struct Command {
  std::string_view name;
  std::string_view summary;
  // Arguments after the command name; returns the process exit code.
  int (*run)(std::span<char*> args);
};

}  // namespace vantor
