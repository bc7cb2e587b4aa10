/*
 * Hand-encodes the bundle in the protobuf wire format by joining strings. Varint writes base-128
 * groups, and VarintField and BytesField add tags of wire types 0 and 2, with a length prefix for
 * bytes. Putting one BytesField inside another builds a sub-message. Field and MapField build
 * field definitions from these pieces, and Bundle joins the enumerations, types and components
 * into one file record, wrapped as field 1. Bundle rebuilds the string on every call; the JSON
 * target calls it once, from a static initialiser.
 */
#pragma once
// The bundle the schema JSON fuzz targets convert through, encoded here so
// that set-up needs no protoc: package f with enumerations f.E (0 and 2) and
// f.G (only 1), types f.P
// and f.Node (an option of itself), component f.All (1000) with, for each
// built-in type, a singular, an option and a list field, enumeration, type
// and map fields, an event and a command; f.Chain (1001) whose data is f.Node,
// and f.Holder (1002) with an Entity field.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace json_fuzz {

inline constexpr std::uint32_t kAll = 1000;
inline constexpr std::uint32_t kChain = 1001;
inline constexpr std::uint32_t kHolder = 1002;
// The JSON target picks a component with (selector >> 3) % 3 and a type with (selector >> 3) % 2,
// so entries added past the third or second would never be chosen.
inline constexpr std::uint32_t kComponents[] = {kAll, kChain, kHolder};
inline constexpr const char* kTypes[] = {"f.P", "f.Node"};

// Writes the low seven bits first and sets the high bit while more groups follow. For example, 300
// gives 0xAC 0x02 (44 | 0x80, then 2), and the do-while writes a single 0x00 for zero.
inline std::string Varint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}
inline std::string VarintField(std::uint32_t number, std::uint64_t value) {
  return Varint(std::uint64_t{number} << 3) + Varint(value);
}
// The length is a varint of the byte count, so BytesField(1, "f.schema") starts with 0x0A 0x08:
// the tag 1 << 3 | 2, then eight bytes.
inline std::string BytesField(std::uint32_t number, std::string_view bytes) {
  return Varint((std::uint64_t{number} << 3) | 2) + Varint(bytes.size()) + std::string(bytes);
}

// Type references: a built-in type by its bundle code (1 int32 .. 17 Entity),
// an enumeration or a type by name.
inline std::string Builtin(int code) { return VarintField(1, code); }
inline std::string EnumRef(std::string_view name) { return BytesField(2, name); }
inline std::string TypeRef(std::string_view name) { return BytesField(3, name); }

// The enumerator values are the field numbers under which Field nests the type reference.
enum class Kind { Singular = 6, Option = 7, List = 8 };
// Writes the name as field 3 and the id as field 4, and wraps the type reference twice: first in
// field 1, then in the field numbered by kind.
inline std::string Field(std::string_view name, std::uint32_t id, Kind kind,
                         const std::string& type) {
  return BytesField(3, name) + VarintField(4, id) +
         BytesField(static_cast<std::uint32_t>(kind), BytesField(1, type));
}
// The key and value nest their references as fields 1 and 2 of a single field-9 record.
inline std::string MapField(std::string_view name, std::uint32_t id, const std::string& key,
                            const std::string& value) {
  return BytesField(3, name) + VarintField(4, id) +
         BytesField(9, BytesField(1, key) + BytesField(2, value));
}

inline std::string Bundle() {
  // Indexed by code - 1, so this order must follow the bundle codes that Builtin uses; the names
  // only form the field names.
  static constexpr const char* kNames[] = {
      "int32",    "int64",    "uint32", "uint64", "sint32", "sint64",   "fixed32", "fixed64",
      "sfixed32", "sfixed64", "bool",   "float",  "double", "string",   "entityid", "bytes",
      "entity"};
  std::string all = BytesField(3, "f.All") + BytesField(4, "All") + VarintField(5, kAll);
  // The ids code, 100 + code and 200 + code fill the ranges 1-17, 101-117 and 201-217, so they
  // stay clear of the 301-310 fields below.
  for (int code = 1; code <= 17; ++code) {
    const std::string name = kNames[code - 1];
    all += BytesField(7, Field("s_" + name, code, Kind::Singular, Builtin(code)));
    all += BytesField(7, Field("o_" + name, 100 + code, Kind::Option, Builtin(code)));
    all += BytesField(7, Field("l_" + name, 200 + code, Kind::List, Builtin(code)));
  }
  all += BytesField(7, Field("se", 301, Kind::Singular, EnumRef("f.G"))) +
         BytesField(7, Field("oe", 302, Kind::Option, EnumRef("f.E"))) +
         BytesField(7, Field("le", 303, Kind::List, EnumRef("f.E"))) +
         BytesField(7, Field("st", 304, Kind::Singular, TypeRef("f.P"))) +
         BytesField(7, Field("ot", 305, Kind::Option, TypeRef("f.P"))) +
         BytesField(7, Field("lt", 306, Kind::List, TypeRef("f.Node"))) +
         BytesField(7, MapField("m1", 307, Builtin(14), Builtin(1))) +
         BytesField(7, MapField("m2", 308, Builtin(2), TypeRef("f.P"))) +
         BytesField(7, MapField("m3", 309, Builtin(15), EnumRef("f.E"))) +
         BytesField(7, MapField("m4", 310, Builtin(11), Builtin(16))) +
         BytesField(8, BytesField(3, "moved") + BytesField(4, "f.P") + VarintField(5, 1)) +
         BytesField(9, BytesField(3, "go") + BytesField(4, "f.P") + BytesField(5, "f.Node") +
                           VarintField(6, 3));
  const std::string enumeration =
      BytesField(3, "f.E") + BytesField(4, "E") +
      BytesField(6, BytesField(3, "ZERO") + VarintField(4, 0)) +
      BytesField(6, BytesField(3, "TWO") + VarintField(4, 2));
  const std::string no_zero = BytesField(3, "f.G") + BytesField(4, "G") +
                              BytesField(6, BytesField(3, "ONE") + VarintField(4, 1));
  const std::string point = BytesField(3, "f.P") + BytesField(4, "P") +
                            BytesField(6, Field("x", 1, Kind::Singular, Builtin(1))) +
                            BytesField(6, Field("y", 2, Kind::Singular, Builtin(14)));
  const std::string node = BytesField(3, "f.Node") + BytesField(4, "Node") +
                           BytesField(6, Field("value", 1, Kind::Singular, Builtin(13))) +
                           BytesField(6, Field("next", 2, Kind::Option, TypeRef("f.Node")));
  const std::string chain = BytesField(3, "f.Chain") + BytesField(4, "Chain") +
                            VarintField(5, kChain) + BytesField(6, "f.Node");
  const std::string holder =
      BytesField(3, "f.Holder") + BytesField(4, "Holder") + VarintField(5, kHolder) +
      BytesField(7, Field("e", 1, Kind::Singular, Builtin(17))) +
      BytesField(7, Field("id", 2, Kind::List, Builtin(15)));
  // Each definition is its own length-delimited record: enumerations in field 4, types in 5 and
  // components in 6.
  const std::string file = BytesField(1, "f.schema") + BytesField(2, BytesField(2, "f")) +
                           BytesField(4, enumeration) + BytesField(4, no_zero) +
                           BytesField(5, point) +
                           BytesField(5, node) + BytesField(6, all) + BytesField(6, chain) +
                           BytesField(6, holder);
  return BytesField(1, file);
}

}  // namespace json_fuzz
