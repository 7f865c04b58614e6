// The project compiler's entry: compileProject checks a project's files and
// digests, follows the imports from the entry, links every reached file into
// one bundle module, compiles it and maps a compile failure back to the
// author's file. Beside each program it returns it keeps a project record
// (manifest, bundle, source map, edit targets, identity) read by the queries.
//
// Failures: ProjectDiagnostic (project/diagnostic.h) and
// compiler::CompileDiagnostic. A diagnostic tied to a file carries its path
// (ProjectDiagnostic::place, CompileDiagnostic::sourcePath) and the position
// there; one about the project as a whole carries no path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/loop.h"
#include "base/sha256.h"
#include "base/value.h"
#include "compiler/interfaces.h"
#include "compiler/program.h"
#include "project/diagnostic.h"
#include "project/paths.h"

namespace kestu::project {

// The SHA-256 of UTF-8 bytes, delivered through the loop. The default
// service is the host's asynchronous digest (base::digest).
using DigestService = std::function<base::Future<base::Sha256Digest>(std::string utf8)>;
DigestService defaultDigestService();

// `entry`: the entry's virtual path (text). `options`: a map with `sources`
// (path -> {source, sha256}) and optionally `interfaces` (the adapter
// interface table, as compileModule takes it), exactly as a request carries
// them. Every failure, the input checks included, arrives through the
// future. Digests are awaited one after the other: the sources in path order,
// then the bundle identity, then the bundle text. An empty `digest` service
// fails with "PROJECT_CRYPTO".
base::Future<compiler::ProgramPtr> compileProject(base::Value entry, base::Value options);
base::Future<compiler::ProgramPtr> compileProject(base::Value entry, base::Value options,
                                                  DigestService digest);
// The same against a fixed interface table known to be valid (as
// copyInterfaces returns it): `options` carries `sources` only, and the table
// is neither checked nor copied through the contract compile again.
base::Future<compiler::ProgramPtr> compileProject(
    base::Value entry, base::Value options,
    std::shared_ptr<const compiler::InterfaceTable> validated);

// The identity record {schema, entry, files, bundleSha256, sourceSha256}, or
// null for an issued program that compileProject did not produce. Raises
// "PROJECT_PROGRAM" "Project metadata requires a compiler-issued Program" for
// a program the compiler did not issue.
base::Value getProjectInfo(const compiler::ProgramPtr& program);

// The queries below raise "PROJECT_PROGRAM" "Use a project-compiler-issued
// Program" for any program without a project record.

// {schema, entry, sources}: every supplied source, reached or not.
base::Value getProjectManifest(const compiler::ProgramPtr& program);
// List of {path, kind, target, type, range {start, end}, linkedName}.
base::Value getProjectEditTargets(const compiler::ProgramPtr& program);
// A new record {schema, offsetUnit, segments} on every call.
base::Value getProjectSourceMap(const compiler::ProgramPtr& program);
// The author's location {path, offset, line, column} of a bundle offset.
// `linkedOffset` must be a safe integer within the bundle ("PROJECT_LOCATION").
base::Value mapProjectLocation(const compiler::ProgramPtr& program, double linkedOffset);

}  // namespace kestu::project
