/*
 * Builds test schema bundles as protobuf text pieces that nest by plain string concatenation:
 * field kinds go inside fields, and fields, events and commands go inside components and types.
 * LoadBundle wraps the result in the single file a.schema of package a, encodes it and loads it.
 * Each definition gets position 1:1, and its qualified name is its name prefixed with "a.", so
 * references elsewhere spell names like "a.P". Owning unique_ptr aliases free what the schema and
 * JSON calls return through the matching destroy function. LastError turns the thread's last JSON
 * error into text that assertions can compare.
 */
#pragma once
// Pieces of test bundles for the JSON conversions, in protobuf text format
// against bundle.proto (encoded by schema_test::EncodeBundle), and owning
// handles for what the conversions return.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "schema_lang/bundle_fixture.h"
#include "worker_sdk/schema.h"

namespace json_test {

using schema_test::Position;

// Each deleter pairs one handle type with its library destroy call, so a unique_ptr frees it when
// it leaves scope, including on early test returns.
struct BundleDeleter {
  void operator()(Schema_Bundle* bundle) const { Schema_Bundle_Destroy(bundle); }
};
struct DataDeleter {
  void operator()(Schema_ComponentData* data) const { Schema_DestroyComponentData(data); }
};
struct UpdateDeleter {
  void operator()(Schema_ComponentUpdate* update) const { Schema_DestroyComponentUpdate(update); }
};
struct RequestDeleter {
  void operator()(Schema_CommandRequest* request) const { Schema_DestroyCommandRequest(request); }
};
struct ResponseDeleter {
  void operator()(Schema_CommandResponse* response) const {
    Schema_DestroyCommandResponse(response);
  }
};
struct JsonDeleter {
  void operator()(Schema_Json* json) const { Schema_Json_Destroy(json); }
};
using BundlePtr = std::unique_ptr<Schema_Bundle, BundleDeleter>;
using DataPtr = std::unique_ptr<Schema_ComponentData, DataDeleter>;
using UpdatePtr = std::unique_ptr<Schema_ComponentUpdate, UpdateDeleter>;
using RequestPtr = std::unique_ptr<Schema_CommandRequest, RequestDeleter>;
using ResponsePtr = std::unique_ptr<Schema_CommandResponse, ResponseDeleter>;
using JsonPtr = std::unique_ptr<Schema_Json, JsonDeleter>;

// The bundle's primitive codes, 1 "int32" to 17 "Entity", in this order.
inline constexpr const char* kPrimitiveNames[] = {
    "int32",    "int64",    "uint32", "uint64", "sint32", "sint64",   "fixed32", "fixed64",
    "sfixed32", "sfixed64", "bool",   "float",  "double", "string",   "EntityId", "bytes",
    "Entity"};
// The code goes in as a number; its name is kPrimitiveNames[code - 1], so for example
// Primitive(14) is a string.
inline std::string Primitive(int code) { return "primitive: " + std::to_string(code); }
inline const std::string kInt32 = Primitive(1);
inline const std::string kInt64 = Primitive(2);
inline const std::string kUint64 = Primitive(4);
inline const std::string kBool = Primitive(11);
inline const std::string kFloat = Primitive(12);
inline const std::string kDouble = Primitive(13);
inline const std::string kString = Primitive(14);
inline const std::string kEntityId = Primitive(15);
inline const std::string kBytes = Primitive(16);
inline const std::string kEntity = Primitive(17);

// kind is one of Singular, Option, List or Map. extra is copied in verbatim after it, for example
// an array clause that marks the field as one element of a field array.
inline std::string Field(const std::string& name, int id, const std::string& kind,
                         const std::string& extra = "") {
  return "fields { " + Position(1, 1) + " name: \"" + name + "\" field_id: " +
         std::to_string(id) + " " + kind + " " + extra + " }";
}
inline std::string Singular(const std::string& type) { return "singular { type { " + type + " } }"; }
inline std::string Option(const std::string& type) {
  return "option { inner_type { " + type + " } }";
}
inline std::string List(const std::string& type) { return "list { inner_type { " + type + " } }"; }
inline std::string Map(const std::string& key, const std::string& value) {
  return "map { key_type { " + key + " } value_type { " + value + " } }";
}
// body holds fields, events and commands, or a data_type clause naming a type whose fields become
// the component's own.
inline std::string Component(const std::string& name, int id, const std::string& body) {
  return "components { " + Position(1, 1) + " qualified_name: \"a." + name + "\" name: \"" +
         name + "\" component_id: " + std::to_string(id) + " " + body + " }";
}
// Nested types refer to one another by the qualified name built here, for example "a.P".
inline std::string Type(const std::string& name, const std::string& body) {
  return "types { " + Position(1, 1) + " qualified_name: \"a." + name + "\" name: \"" + name +
         "\" " + body + " }";
}
// type is a qualified type name; index is written as given.
inline std::string Event(const std::string& name, const std::string& type, int index) {
  return "events { " + Position(1, 1) + " name: \"" + name + "\" type: \"" + type +
         "\" index: " + std::to_string(index) + " }";
}
// The index is written as given, but the JSON loads count commands from 1 in declaration order.
inline std::string Command(const std::string& name, const std::string& request,
                           const std::string& response, int index) {
  return "commands { " + Position(1, 1) + " name: \"" + name + "\" request_type: \"" + request +
         "\" response_type: \"" + response + "\" index: " + std::to_string(index) + " }";
}
// values is one or more raw "values { ... }" clauses.
inline std::string Enum(const std::string& name, const std::string& values) {
  return "enums { " + Position(1, 1) + " qualified_name: \"a." + name + "\" name: \"" + name +
         "\" " + values + " }";
}

// Loads the bundle of one file a.schema in package a; null (with the test
// failed) when it does not load.
inline BundlePtr LoadBundle(const std::string& body) {
  // The text is encoded to bundle bytes before loading, so a malformed piece shows up as a load
  // error rather than a parse step here.
  const std::string bytes =
      schema_test::EncodeBundle(schema_test::FileText("a.schema", "a", body));
  BundlePtr bundle(Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      static_cast<std::uint32_t>(bytes.size())));
  // The load returns a bundle object even when it fails, so success is judged by its error text
  // and not by a null pointer.
  if (Schema_Bundle_GetError(bundle.get()) != nullptr) {
    ADD_FAILURE() << Schema_Bundle_GetError(bundle.get());
    // Returning null destroys the failed bundle through BundlePtr's deleter, and ADD_FAILURE has
    // already marked the test.
    return nullptr;
  }
  return bundle;
}

inline std::string LastError() {
  const char* error = Schema_Json_GetLastError();
  return error != nullptr ? error : "<none>";
}

}  // namespace json_test
