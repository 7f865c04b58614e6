// The project compiler's limits, its error kind and the source-position
// helpers shared by the file layer, the bundle and the project records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace kestu::project {

struct ModuleLimits {
  std::size_t files = 16;              // source files supplied in one project
  std::size_t depth = 8;               // longest import chain in files, the importer included
  std::size_t totalUtf8Bytes = 65536;  // all supplied sources; also code units of one source
  std::size_t path = 256;              // UTF-16 code units of a virtual path or import path text
};
inline constexpr ModuleLimits MODULE_LIMITS{};

// The start of every linked name; no identifier in a project file may use it.
inline constexpr std::u16string_view PREFIX = u"__kestu_module_";

// A position in an author's file. `offset` counts UTF-16 code units; line and
// column follow the compiler's rule (carriage returns are ordinary columns).
struct Location {
  std::u16string path;
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;

  // The immutable record {path, offset, line, column}.
  base::Value record() const;
};

Location location(std::u16string_view path, std::u16string_view source, std::size_t offset);

// Failures of the project as a whole carry no place; failures tied to a file
// carry its path and the position there.
class ProjectDiagnostic : public std::exception {
 public:
  ProjectDiagnostic(std::string code, std::string message);

  static constexpr std::string_view name = "ProjectDiagnostic";
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The place, once the diagnostic has been tied to a file.
  const std::optional<Location>& place() const { return place_; }
  bool hasPlace() const { return place_.has_value(); }
  void tie(Location place) { place_ = std::move(place); }

 private:
  std::string code_;
  std::string message_;
  std::optional<Location> place_;
};

[[noreturn]] void failProject(std::string_view code, std::string_view message);

// Ties `error` to the file `path` with text `source`: a diagnostic that is
// already tied is returned unchanged; a CompileDiagnostic is rebuilt for the
// file (its line, column and message suffix become the file's); a
// ProjectDiagnostic gets the file's place; anything else is returned as it
// is. `offset` defaults to the error's own offset, else 0.
std::exception_ptr originalDiagnostic(std::exception_ptr error, std::u16string_view path,
                                      std::u16string_view source,
                                      std::optional<std::size_t> offset = std::nullopt);

}  // namespace kestu::project
