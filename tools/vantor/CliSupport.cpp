/*
 * Parses command-line options against the sets each command allows, formats byte counts, draws one
 * self-overwriting progress line on stderr, and loads the catalogue a command names. The callbacks
 * from progressLine and endProgress share progressDrawn. Call endProgress after the last progress
 * callback so the terminal moves off a partly written line.
 */
#include "CliSupport.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace vantor::cli {

namespace {
bool progressDrawn = false;
}

bool parseArgs(const char* command, std::span<char*> args, const std::set<std::string>& withValue,
               const std::set<std::string>& flags, Args& out) {
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (onlyPositional || a.empty() || a[0] != '-' || a == "-") {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    size_t eq = a.find('=');
    // Only long options split at '='. "--out=a.pkg" gives option "--out" with value "a.pkg", while
    // a short option containing '=' is looked up whole and usually rejected as unknown.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    if (a == "-h") a = "--help";
    if (withValue.count(a)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          std::fprintf(stderr, "vantor %s: %s needs a value\n", command, a.c_str());
          return false;
        }
        value = args[++i];
      }
      out.values[a] = value;
    } else if (flags.count(a) || a == "--help") {
      if (inlineValue) {
        std::fprintf(stderr, "vantor %s: %s takes no value\n", command, a.c_str());
        return false;
      }
      out.flags.insert(a);
    } else {
      std::fprintf(stderr, "vantor %s: unknown option %s (see 'vantor %s --help')\n", command,
                   a.c_str(), command);
      return false;
    }
  }
  return true;
}

std::string bytesText(uint64_t n) {
  char buf[64];
  // Below 10000 the count is exact, and below 10 MiB (10485760) it is shown in KB. So 20000 gives
  // "19.5 KB" and 10485760 gives "10.0 MB".
  if (n < 10000) std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
  else if (n < 10u << 20) std::snprintf(buf, sizeof buf, "%.1f KB", double(n) / 1024);
  else std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / (1024 * 1024));
  return buf;
}

package::Progress progressLine(const std::string& label) {
  if (!isatty(STDERR_FILENO)) return {};
  // All copies of the returned callback share this, so a line is printed only when the whole
  // percentage changes, e.g. 3 MiB of 12 MiB prints 25 once.
  auto last = std::make_shared<int>(-1);
  return [label, last](uint64_t done, uint64_t total) {
    if (total < (8u << 20)) return;  // short work needs no progress
    int percent = total ? int(done * 100 / total) : 100;
    if (percent == *last) return;
    *last = percent;
    std::fprintf(stderr, "\r%s %3d%% (%s of %s)  ", label.c_str(), percent, bytesText(done).c_str(),
                 bytesText(total).c_str());
    std::fflush(stderr);
    progressDrawn = true;
  };
}

void endProgress() {
  if (progressDrawn) std::fprintf(stderr, "\n");
  progressDrawn = false;
}

const authoring::Catalogue* loadCatalogue(const char* command, const Args& args,
                                          std::optional<authoring::Catalogue>& storage) {
  auto it = args.values.find("--catalogue");
  try {
    if (it == args.values.end()) return &authoring::Catalogue::builtIn();
    // storage owns a catalogue read from a file. The returned pointer is only usable while storage
    // lives and is not reassigned.
    storage = authoring::Catalogue::fromFile(it->second);
    return &*storage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantor %s: %s\n", command, e.what());
    return nullptr;
  }
}

}  // namespace vantor::cli
