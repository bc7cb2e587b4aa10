/*
 * Builds schema bundle bytes for tests, either by sending protobuf text through protoc or by
 * writing wire-format bytes directly with Varint, VarintField and BytesField. ParsedBundle parses
 * those bytes into an arena and builds a loader over the arena's root object. TwoPassAnalysis::Run
 * loads one file from such a bundle and runs the definitions pass and then the members pass. Every
 * call to Run uses the same symbol table and a scope of its own.
 */
#include "schema_lang/bundle_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "schema/pbio_message.h"
#include "schema_lang/analysis_fixture.h"
#include "support/python_peer.h"

namespace schema_test {

// A non-zero exit status records a non-fatal test failure and returns "", so the caller carries on
// and sees a load of empty bytes.
std::string EncodeBundle(const std::string& text) {
  const PythonResult result =
      RunProtoc("encode", "BundleRoot", TestSourceDir() + "/schema_lang", "bundle.proto", text);
  EXPECT_EQ(result.exit_code, 0) << "protoc refused:\n" << text;
  return result.exit_code == 0 ? result.output : std::string();
}

// std::system returns 0 only when the shell command exits successfully; the version output is
// discarded.
bool HaveProtoc() { return std::system("protoc --version >/dev/null 2>&1") == 0; }

// Members are built in declaration order: bytes_ first, then the arena, then the loader. A failed
// parse only records an expectation failure, and the loader is still built on the root object.
ParsedBundle::ParsedBundle(std::string bytes) : bytes_(std::move(bytes)), arena_(PbioCreateArena()) {
  Result<> parsed = PbioParseObject(
      Arena::RootObject(arena_),
      {reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()});
  EXPECT_TRUE(parsed) << parsed.Error().message;
  loader_ = new schema::SchemaBundleAstLoader(Arena::RootObject(arena_));
}

// The loader is deleted before the arena is destroyed because it was built on the arena's root
// object.
ParsedBundle::~ParsedBundle() {
  delete loader_;
  PbioDestroyArena(arena_);
}

std::string Position(int line, int column) {
  return "position { line: " + std::to_string(line) + " column: " + std::to_string(column) + " }";
}

std::string FileText(const std::string& path, const std::string& package, const std::string& body) {
  return "files { canonical_path: \"" + path + "\" package { " + Position(1, 1) + " name: \"" +
         package + "\" } " + body + " }";
}

// Emits seven bits per byte, low bits first, with the high bit set while more bytes follow. For
// 300: 300 & 0x7f is 44 and 300 >> 7 is 2, so the output is 0xAC and then 0x02. Because of the
// do-while, 0 still yields one byte.
std::string Varint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

// The tag is the field number shifted left by three with wire type 0. For example, VarintField(5,
// 100) gives 0x28 0x64.
std::string VarintField(std::uint32_t number, std::uint64_t value) {
  return Varint(std::uint64_t{number} << 3) + Varint(value);
}

// Wire type 2 is the length-delimited type, so the bytes are preceded by their length. For
// example, BytesField(1, "ab") is 0x0a 0x02 'a' 'b'. Messages are nested by passing one call's
// result into another.
std::string BytesField(std::uint32_t number, std::string_view bytes) {
  return Varint((std::uint64_t{number} << 3) | 2) + Varint(bytes.size()) + std::string(bytes);
}

}  // namespace schema_test

namespace schema_test {

// Entries live in a deque so that the scope and resolved file of earlier entries keep their
// addresses when more are added. A file without a package is analysed in package "_", and one
// leading dot of a package is dropped. Each pass receives a context that points at the shared
// symbol table and at this entry's scope. Run returns FormatDiagnostics' error text when
// formatting fails, and "" otherwise.
std::string TwoPassAnalysis::Run(ParsedBundle& bundle, const std::string& path) {
  schema::AstLoadResult loaded = bundle.Load(path);
  if (!loaded) {
    ADD_FAILURE() << loaded.Error().message;
    return std::string(loaded.Error().message);
  }
  Entry& entry = entries_.emplace_back();
  entry.tree = std::move(loaded).Value().file;
  entry.resolved.canonical_path = path;
  entry.resolved.requested_path = path;
  entry.resolved.position = entry.tree.position;
  std::string package = "_";
  if (!entry.tree.packages.empty()) {
    package = entry.tree.packages[0].name;
    if (!package.empty() && package[0] == '.') package.erase(0, 1);
  }
  entry.resolved.package = package;
  const schema::FileContext context{package, &symbols_, &entry.scope};
  schema::AnalyseDefinitionsPass(context, entry.tree, entry.resolved, entry.diagnostics);
  schema::AnalyseMembersPass(context, entry.tree, entry.resolved, entry.diagnostics);
  Result<> formatted = schema::FormatDiagnostics(entry.diagnostics);
  return formatted ? std::string() : std::string(formatted.Error().message);
}

}  // namespace schema_test
