// Checks of a package beyond what reading it needs.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "Catalogue.h"

namespace vantor::authoring {

struct Problem {
  std::string subject;  // "package", or item id and name
  std::string message;
};

// Every problem found in the package bytes, in a stable order. Never throws
// on damaged input.
std::vector<Problem> verifyPackage(std::span<const uint8_t> bytes, const Catalogue& catalogue,
                                   const package::Progress& progress = {});

// Everything `inspect` shows, as JSON.
Json inspectPackage(const package::Package& pkg, uint64_t fileSize);

}  // namespace vantor::authoring
