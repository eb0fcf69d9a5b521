// Project folders: the readable form of a package that people write by
// hand. Every directory is a package folder; every "NAME.json" in it is one
// item; an item's file lies beside its JSON file; ".folder.json" may give a
// folder's name, id and further record keys.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Catalogue.h"
#include "package/package.h"

namespace vantor::authoring {

// A project folder that cannot be packed; `problems` holds one line per
// problem, each naming the file.
class ProjectError : public std::runtime_error {
 public:
  explicit ProjectError(std::vector<std::string> problems);
  std::vector<std::string> problems;
};

// 24 (or `digits`) hexadecimal digits derived from a kind and a path, so the
// same folder always gives the same ids.
std::string derivedId(std::string_view kind, std::string_view path, size_t digits = 24);

// The content type the tool assumes for a file name's extension.
std::string mimeTypeFor(const std::string& fileName);

struct ProjectRead {
  package::WriteInput input;
  std::vector<std::string> warnings;
  size_t fileCount = 0;
  uint64_t fileBytes = 0;
};

// Reads a project folder into what the package writer needs. Throws
// ProjectError listing every problem found.
ProjectRead readProjectFolder(const std::filesystem::path& folder, const Catalogue& catalogue);

struct UnpackReport {
  std::vector<std::string> warnings;
  size_t items = 0;
  size_t folders = 0;
  size_t files = 0;
};

// Writes a package as a project folder at `out`, which must not exist or be
// an empty directory. Nothing is left behind on failure.
UnpackReport writeProjectFolder(const package::Package& pkg, const std::filesystem::path& out,
                                const Catalogue& catalogue);

// JSON for people: short arrays and objects on one line, the rest indented.
std::string formatJson(const Json& value);

}  // namespace vantor::authoring
