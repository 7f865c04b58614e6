// The bundle: every reached file rewritten at token level so that all
// declarations live side by side in one module text, with a segment table
// that maps any bundle position back to the author's file.
//
// Each declaration is renamed to a project-unique linked name
// (__kestu_module_<ordinal>_f<i> / _s<i> / _r<i>), every use of it follows,
// and import statements are blanked with their line breaks kept. A use that
// resolves to nothing gets a placeholder name that no declaration carries, so
// the compiler reports it as unknown and the message is mapped back.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "project/diagnostic.h"
#include "project/module.h"

namespace kestu::project {

// Author's name -> linked name, per declaring file path.
using NameTable = std::map<std::u16string, std::u16string>;
using ExportTable = std::map<std::u16string, NameTable>;

struct Exports {
  ExportTable functions;
  ExportTable schemas;
  ExportTable results;
};

// The three tables of the given files; `ordinals` maps a path to its ordinal.
Exports buildExports(const std::vector<const ModuleRecord*>& modules,
                     const std::map<std::u16string, std::size_t>& ordinals);

std::u16string linkedName(std::size_t ordinal, char16_t kind, std::size_t index);

struct Segment {
  std::size_t start = 0;  // bundle (or rewritten text) stretch, end exclusive
  std::size_t end = 0;
  std::u16string path;
  std::size_t sourceStart = 0;
  std::size_t sourceEnd = 0;
  bool copy = true;  // "copy" when both stretches have the same length, else "identifier"

  base::Value record() const;
};

struct RewrittenFile {
  std::u16string source;
  std::vector<Segment> segments;
};

// Rewrites one file. Raises "PROJECT_IMPORT" (tied to the file) for an
// imported name its target file does not declare.
RewrittenFile rewrite(const ModuleRecord& module, const Exports& exports, std::size_t ordinal);

struct Bundle {
  std::u16string source;
  std::vector<Segment> segments;
};

// Header line, then the libraries in ascending path order, then the entry.
// `modules` holds every reached file in ascending path order.
Bundle assembleBundle(const std::vector<const ModuleRecord*>& modules, std::u16string_view entry,
                      const Exports& exports, std::u16string_view bundleSha256);

// What mapping a bundle position needs: the entry, every file's text, the
// bundle and its segments.
struct MappingState {
  std::u16string entry;
  std::map<std::u16string, std::u16string> sources;  // path -> text
  std::u16string source;
  std::vector<Segment> segments;
};

// The author's location of a bundle offset; `end` places a range end in the
// segment it closes. Raises "PROJECT_LOCATION".
Location mappedPoint(const MappingState& state, double offset, bool end = false);

// Maps a CompileDiagnostic raised for the bundle back to the author's file,
// restoring written names in its message; a position in generated text is
// returned unchanged.
std::exception_ptr mapBundleDiagnostic(
    std::exception_ptr error, const MappingState& state, const Exports& exports,
    const std::map<std::u16string, const ModuleRecord*>& modules);

}  // namespace kestu::project
