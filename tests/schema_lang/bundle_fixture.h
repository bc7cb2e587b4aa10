#pragma once
// Schema bundles for tests: written in protobuf text format against the
// test-only bundle.proto and encoded by Debian's protoc, or built byte by
// byte where protoc's text parser cannot go (deep nesting).

#include <cstdint>
#include <string>
#include <string_view>

#include "schema/object.h"
#include "schema_lang/bundle_loader.h"

namespace schema_test {

// The encoded BundleRoot of the text; fails the test (and returns "") when
// protoc refuses it.
std::string EncodeBundle(const std::string& text);

// True when protoc can be run.
bool HaveProtoc();

// A parsed bundle with its loader. The bytes stay alive with it.
class ParsedBundle {
 public:
  explicit ParsedBundle(std::string bytes);
  ~ParsedBundle();
  ParsedBundle(const ParsedBundle&) = delete;
  ParsedBundle& operator=(const ParsedBundle&) = delete;

  schema::AstLoadResult Load(std::string_view path) { return loader_->LoadFile(path); }

 private:
  std::string bytes_;
  PbioArena* arena_;
  schema::SchemaBundleAstLoader* loader_;
};

// Text-format pieces: a position, and one file of `path` in package `package`
// holding `body`.
std::string Position(int line, int column);
std::string FileText(const std::string& path, const std::string& package, const std::string& body);

// Protobuf wire encoding, for bundles built in code.
std::string Varint(std::uint64_t value);
std::string VarintField(std::uint32_t number, std::uint64_t value);
std::string BytesField(std::uint32_t number, std::string_view bytes);

}  // namespace schema_test
