#pragma once
// The JSON document of the protocol renderings, and how it becomes text.
//
// PbioJson is nlohmann-json's document value with every allocation (members,
// arrays, strings) made through usl::allocator, i.e. the allocator hook. Its
// objects are ordered maps, so members come out in ascending byte order of
// their keys ("10" before "2", "add_component" before "application_...")
// whatever order they were added in. A value is plain data owned by its
// caller and used by one thread at a time.
//
// Texts are compact (no indentation, no line breaks) and ASCII-only: every
// non-ASCII character is written as a \u escape. Strings enter a document
// through PbioJsonText, which replaces invalid UTF-8 by U+FFFD, so writing
// never fails on content.

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/allocator.h"

using PbioJson = nlohmann::basic_json<std::map, std::vector, usl::string, bool, std::int64_t,
                                      std::uint64_t, double, usl::allocator>;

// A JSON string holding the bytes, each invalid UTF-8 sequence replaced by
// one U+FFFD.
PbioJson PbioJsonText(std::string_view bytes);

// Writes the value as compact ASCII-only text into `text` (replacing what it
// held) and returns `text`.
usl::string& PbioWriteJsonText(const PbioJson& value, usl::string& text);

// The decimal text of a field number or map key ("%u").
usl::string PbioDecimalKey(std::uint32_t number);
