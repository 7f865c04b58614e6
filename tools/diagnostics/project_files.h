// A project as the command line sends it: the entry file and the files it
// imports, directly or through others, read from a folder. Hidden folders and
// files nobody imports are not part of it.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker/request.h"

namespace kestu::tools {

// A folder that cannot be read into a project: the entry is missing or not
// a canonical path, a file is not UTF-8 (the message names the file and the
// byte offset), an import cannot be read. Raised before any digest is made.
class ProjectLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The file and the place in it, where the failure has one (a byte that is
  // not UTF-8); line and column are 1-based, the column in UTF-16 units.
  ProjectLoadError(const std::string& message, std::string file, std::size_t line,
                   std::size_t column)
      : std::runtime_error(message), file(std::move(file)), line(line), column(column) {}
  std::string file;
  std::size_t line = 0;
  std::size_t column = 0;
};

struct LoadedProject {
  std::string entry;               // virtual path of the entry
  std::vector<ProjectFile> files;  // the entry and what it reaches, path order
  // The folder's other .kestu files outside hidden folders, read only for
  // help lines ("declared in lib/a.kestu: import it"); never sent. Files
  // that are not UTF-8 or not canonically named are left out.
  std::vector<ProjectFile> unimported;
};

// `entry` is a virtual path below `dir`, or empty for main.kestu, else the
// only .kestu file directly in `dir`. Imports that do not resolve, or name a
// file that is not there, are left for the project compiler to report at the
// import.
LoadedProject loadProject(const std::filesystem::path& dir, const std::string& entry);

// The files of `pool` the entry reaches through imports (`project`, the
// entry among them when it is there) and the others (`rest`), each in path
// order: what loadProject would read, from sources in memory.
void splitProject(const std::vector<ProjectFile>& pool, const std::string& entry,
                  std::vector<ProjectFile>& project, std::vector<ProjectFile>& rest);

// The offset of the first byte that breaks strict UTF-8, or nothing.
std::optional<std::size_t> invalidUtf8Offset(std::string_view bytes);

}  // namespace kestu::tools
