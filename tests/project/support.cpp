/*
 * Turns in-memory or on-disk source files into the options value that compileProject takes, runs
 * the compile to completion on the event loop, and flattens the outcome for assertions. The
 * file-list overloads build the options and hand over to the overloads taking a ready value, so a
 * test can also pass options it built itself. Both compile and failureOf settle the future before
 * reading it; the first lets a rejection propagate as an exception, the second turns it into plain
 * fields.
 */
#include "support.h"

#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "compiler/diagnostic.h"

namespace kestu::project::testing {

std::string sha256Hex(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : out) {
    // High nibble first, so the byte 0xAF becomes "af" and every byte gives exactly two lowercase
    // digits.
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

DigestService testDigest() {
  return [](std::string bytes) {
    base::Sha256Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    base::Promise<base::Sha256Digest> p;
    // The digest is computed at once, but the promise resolves only when the loop runs this task,
    // so a caller has to keep the loop turning, as settle does. The lambda is mutable because it
    // resolves its own captured promise.
    base::loop().post([p, digest]() mutable { p.resolve(digest); });
    return p.future();
  };
}

Files loadFixture(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(KESTU_SOURCE_DIR) / "tests/project/fixtures" / name;
  Files files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file() || item.path().extension() != ".kestu") continue;
    // Binary mode keeps the bytes as stored, so line endings reach the digest and the offsets
    // unchanged.
    std::ifstream in(item.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files.emplace_back(fs::relative(item.path(), root).generic_string(), text.str());
  }
  if (files.empty()) throw std::runtime_error("empty fixture " + name);
  // Directory iteration order is unspecified; sorting by path makes the list the same on each run.
  std::sort(files.begin(), files.end());
  return files;
}

base::Value sourcesValue(const Files& files) {
  base::MapBuilder sources;
  for (const auto& [path, text] : files) {
    base::MapBuilder entry;
    entry.set("source", base::text(text));
    entry.set("sha256", base::text(sha256Hex(text)));
    sources.set(base::u16(path), base::Value(entry.build()));
  }
  return base::Value(sources.build());
}

base::Value projectOptions(const Files& files) {
  base::MapBuilder options;
  options.set("sources", sourcesValue(files));
  return base::Value(options.build());
}

base::Value projectOptions(const Files& files, const base::Value& interfaces) {
  base::MapBuilder options;
  options.set("sources", sourcesValue(files));
  options.set("interfaces", interfaces);
  return base::Value(options.build());
}

base::Value toolsInterfaces() {
  base::MapBuilder call;
  call.set("params", base::list({base::text("Record")}));
  call.set("result", base::text("Record"));
  call.set("effects", base::list({base::text("tool.call")}));
  base::MapBuilder table;
  // The key is one flat name containing a dot, not a nested table.
  table.set("tools.call", base::Value(call.build()));
  return base::Value(table.build());
}

compiler::ProgramPtr compile(const std::string& entry, const base::Value& options) {
  return settle(compileProject(base::text(entry), options, testDigest())).get();
}

compiler::ProgramPtr compile(const std::string& entry, const Files& files) {
  return compile(entry, projectOptions(files));
}

Failure failureOf(const std::exception_ptr& error) {
  // Rethrowing is how the stored exception's type is recovered. The specific handlers must stay
  // ahead of std::exception, which would otherwise take whatever derives from it.
  Failure f;
  try {
    std::rethrow_exception(error);
  } catch (const ProjectDiagnostic& e) {
    f.kind = "ProjectDiagnostic";
    f.code = e.code();
    f.message = e.message();
    // Without a place, path stays empty and the three positions keep their default of -1.
    if (e.place()) {
      f.path = base::toUtf8(e.place()->path);
      f.offset = static_cast<long>(e.place()->offset);
      f.line = static_cast<long>(e.place()->line);
      f.column = static_cast<long>(e.place()->column);
    }
  } catch (const compiler::CompileDiagnostic& e) {
    f.kind = "CompileDiagnostic";
    f.code = e.code();
    f.message = e.message();
    if (e.sourcePath()) f.path = base::toUtf8(*e.sourcePath());
    f.offset = static_cast<long>(e.offset());
    f.line = static_cast<long>(e.line());
    f.column = static_cast<long>(e.column());
  } catch (const std::exception& e) {
    f.kind = "other";
    f.message = e.what();
  }
  return f;
}

Failure failureOf(const std::string& entry, const base::Value& options) {
  auto f = settle(compileProject(base::text(entry), options, testDigest()));
  // A compile that succeeds gives kind "none", so a test expecting a failure sees a mismatch
  // instead of an exception.
  if (!f.rejected()) return Failure{"none", "", "", "", -1, -1, -1};
  return failureOf(f.error());
}

Failure failureOf(const std::string& entry, const Files& files) {
  return failureOf(entry, projectOptions(files));
}

std::string utf8(const base::Value& text) { return base::toUtf8(text.asText()); }

const base::Value& at(const base::Value& map, std::string_view key) {
  const base::Value* v = map.asMap().find(base::u16(key));
  // A missing key throws with its name, so the test fails there instead of dereferencing null.
  if (!v) throw std::runtime_error("no member " + std::string(key));
  return *v;
}

}  // namespace kestu::project::testing
