#pragma once
// Cases of the message catalogue: a message of one type, built through the
// generated accessors (or parsed from hand-made wire bytes, for what no
// accessor writes), with the JSON text it must render and, where it matters,
// the text protoc must decode it to. One table per group of messages
// (catalogue_cases.cc); catalogue_test.cc runs them.

#include <functional>
#include <string>
#include <vector>

#include "protocol/layout.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"

enum CaseFlags : unsigned {
  kPlain = 0,
  // The rendering holds doubles, whose text Python may write differently.
  kHasDouble = 1,
  // Fields that the test .proto does not name (schema-less content): protoc
  // shows them by number and cannot encode its text back.
  kNumberedFields = 2,
  // Malformed on purpose (wrong wire types, incomplete map entries, two
  // members of a oneof): protoc's reading is not the point.
  kNoProtoc = 4,
};

struct CatalogueCase {
  const char* name;
  const char* type;  // the message type, in the table and in the test .proto
  const PbioLayoutDescriptor* layout;
  std::function<void(PbioMessage)> build;  // null: parse `wire`
  std::string wire;
  std::string json;    // the rendering, byte for byte
  const char* protoc;  // protoc --decode's text, or null when not compared
  unsigned flags;
};

std::vector<CatalogueCase> EntityComponentCases();
std::vector<CatalogueCase> ConfigurationCases();
std::vector<CatalogueCase> CommandCases();
std::vector<CatalogueCase> SystemCommandCases();

// Builds the case's message into the owned message's root.
void BuildCase(const CatalogueCase& c, PbioMessage root);
