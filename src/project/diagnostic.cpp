/*
 * Derives line and column for a place in an author's text and ties errors to their file. An error
 * can pass through originalDiagnostic repeatedly: the first file it is tied to stays.
 */
#include "project/diagnostic.h"

#include <utility>

#include "base/interrupt.h"
#include "compiler/diagnostic.h"

namespace kestu::project {

base::Value Location::record() const {
  base::MapBuilder b;
  b.set("path", base::Value(path));
  b.set("offset", base::number(static_cast<double>(offset)));
  b.set("line", base::number(static_cast<double>(line)));
  b.set("column", base::number(static_cast<double>(column)));
  return base::Value(b.build());
}

Location location(std::u16string_view path, std::u16string_view source, std::size_t offset) {
  const compiler::LineColumn at = compiler::lineColumnAt(source, offset);
  return Location{std::u16string(path), offset, at.line, at.column};
}

ProjectDiagnostic::ProjectDiagnostic(std::string code, std::string message)
    : code_(std::move(code)), message_(std::move(message)) {}

void failProject(std::string_view code, std::string_view message) {
  throw ProjectDiagnostic(std::string(code), std::string(message));
}

std::exception_ptr originalDiagnostic(std::exception_ptr error, std::u16string_view path,
                                      std::u16string_view source,
                                      std::optional<std::size_t> offset) {
  // An exception_ptr cannot be inspected directly, so it is rethrown and the catch clauses sort it
  // by type.
  try {
    std::rethrow_exception(error);
  } catch (const compiler::CompileDiagnostic& e) {
    if (e.sourcePath()) return error;
    // Built from the bare message, so that the old position suffix is not carried into the new
    // text.
    compiler::CompileDiagnostic tied(source, offset.value_or(e.offset()), e.code(),
                                     std::string(e.bareMessage()));
    tied.setSourcePath(std::u16string(path));
    return std::make_exception_ptr(std::move(tied));
  } catch (ProjectDiagnostic& e) {
    // Caught by non-const reference because the place is set on the exception object itself; the
    // same pointer is returned, unlike the rebuilt CompileDiagnostic above.
    if (e.hasPlace()) return error;
    e.tie(location(path, source, offset.value_or(0)));
    return error;
  } catch (...) {
    return error;
  }
}

}  // namespace kestu::project
