#include "snapshot/json_snapshot.h"

#include <exception>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json.h"
#include "schema_lang/json_reader.h"
#include "schema_lang/json_writer.h"
#include "schema_lang/schema_bundle.h"

namespace snapshot {
namespace {

usl::string EntityText(std::string_view before, std::int64_t entity_id, std::string_view after) {
  usl::string text(before);
  text.append(std::to_string(entity_id)).append(after);
  return text;
}

}  // namespace

JsonSnapshotWriter::JsonSnapshotWriter(const schema::SchemaBundle& bundle, std::ostream& out,
                                       std::optional<usl::string>* last_warning, bool indent)
    : bundle_(bundle), out_(out), last_warning_(last_warning), indent_(indent) {}

SnapshotResult<> JsonSnapshotWriter::WriteEntity(std::int64_t entity_id,
                                                 ComponentList& components) {
  // Components held only as handles get their schema data first; one that
  // cannot be serialized fails the entity as the binary format does.
  for (OwnedComponentData& component : components) {
    if (component.SerializeIfNeeded() == nullptr) {
      usl::string text("Failed to serialize component ");
      text.append(std::to_string(component.component_id())).append(" in entity ");
      text.append(std::to_string(entity_id)).append(".");
      return InvalidData(text);
    }
  }

  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  schema::json::ConversionContext context{bundle_, warnings, errors};
  const schema::json::JsonPath root;
  PbioJson value;
  std::size_t next = 0;
  const bool converted = schema::json::EntityToJson(
      context, root, entity_id,
      [&]() -> std::optional<std::pair<std::uint32_t, Schema_Object*>> {
        if (next == components.size()) return std::nullopt;
        OwnedComponentData& component = components[next++];
        return std::pair{component.component_id(),
                         Schema_GetComponentDataFields(component.schema())};
      },
      value);
  if (!warnings.empty()) {
    const std::string joined = schema::json::JoinLines(warnings);
    last_warning_->emplace(joined.data(), joined.size());
  }
  if (!converted) {
    usl::string text("Entity can't be saved to JSON. Errors:\n");
    text.append(schema::json::JoinLines(errors));
    return InvalidData(text);
  }

  usl::string text;
  try {
    text = value.dump(indent_ ? 2 : -1, ' ', /*ensure_ascii=*/false,
                      PbioJson::error_handler_t::strict);
  } catch (const std::exception& error) {
    usl::string message("Entity can't be saved to JSON: ");
    message.append(error.what());
    return InvalidData(message);
  }
  text.push_back('\n');
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  // A lost write is not a success: the file would silently miss the entity.
  if (!out_.good()) {
    return BadStream(EntityText("Couldn't write snapshot entry for entity ", entity_id, "."));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reader

JsonSnapshotReader::JsonSnapshotReader(const schema::SchemaBundle& bundle, std::istream& in,
                                       ComponentArenas& arenas)
    : bundle_(bundle), in_(in), arenas_(arenas) {}

bool JsonSnapshotReader::HasNext() {
  if (in_.eof()) return false;
  in_ >> std::ws;
  return in_.peek() != std::char_traits<char>::eof();
}

namespace {

// The library's document builder, keeping the description of a parse error
// instead of throwing it: a failed parse is an expected outcome here, and
// one per bad value is common in a damaged file.
class DocumentParser : public nlohmann::detail::json_sax_dom_parser<PbioJson> {
 public:
  explicit DocumentParser(PbioJson& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    error_.assign(error.what());
    return json_sax_dom_parser::parse_error(position, token, error);
  }

  const usl::string& error() const { return error_; }

 private:
  usl::string error_;
};

SnapshotError ParseFailure(std::string_view description) {
  usl::string text("Failed to parse JSON entity. Error: ");
  text.append(description);
  return InvalidData(text);
}

}  // namespace

SnapshotResult<> JsonSnapshotReader::ReadEntity(SnapshotEntityData& data) {
  // One value from where the stream stands, leaving what follows it (the
  // parse is not strict). A failed parse leaves the stream after the
  // characters it consumed.
  PbioJson value;
  try {
    DocumentParser parser(value);
    auto input = nlohmann::detail::input_adapter(in_);
    nlohmann::detail::parser<PbioJson, decltype(input)> reader(std::move(input));
    if (!reader.sax_parse(&parser, /*strict=*/false) || parser.is_errored()) {
      return ParseFailure(parser.error());
    }
  } catch (const std::exception& error) {
    return ParseFailure(error.what());
  }

  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  schema::json::ConversionContext context{bundle_, warnings, errors};
  const schema::json::JsonPath root;
  std::optional<std::int64_t> entity_id;
  const bool converted = schema::json::EntityFromJson(
      context, root, value,
      [&](std::uint32_t component_id) -> Schema_Object* {
        ComponentArenas::Handle component = arenas_.Create();
        Schema_Object* fields = HolderObject(component.get());
        data.components.push_back({component_id, std::move(component)});
        return fields;
      },
      entity_id);
  if (!converted) {
    usl::string text("Entity contains invalid JSON. Errors:\n");
    text.append(schema::json::JoinLines(errors));
    return InvalidData(text);
  }
  if (!entity_id) return InvalidData("Entity does not have an entity ID.");
  data.entity_id = *entity_id;
  return {};
}

}  // namespace snapshot
