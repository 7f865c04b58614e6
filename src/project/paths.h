// Virtual paths and relative import resolution.
//
// A virtual path is a canonical relative ASCII path ending in ".kestu"
// ("lib/text.kestu"): segments of 1 to 64 characters from [A-Za-z0-9_.-],
// not starting with ".", at most 256 code units in all. Paths are compared as
// texts, so there is exactly one spelling of each.
#pragma once

#include <string>
#include <string_view>

#include "base/value.h"

namespace kestu::project {

// The path itself, or "PROJECT_PATH" "Use a canonical relative ASCII .kestu
// virtual path" (also for a value that is not text).
std::u16string pathCheck(const base::Value& path);
std::u16string pathCheck(std::u16string_view path);

// Resolves an import path text ("./x.kestu", "../lib/y.kestu") against the
// importing file's directory. Raises "PROJECT_PATH" without a place; the
// caller ties it to the path text.
std::u16string resolve(std::u16string_view from, std::u16string_view specifier);

// One segment of a virtual path: ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$.
bool isPathSegment(std::u16string_view segment);

}  // namespace kestu::project
