// The Schema_Json_Dump* and Schema_Json_Load* functions and the per-thread
// last error and warning: argument checks, the bundle lookup, then the writer
// or the reader over a fresh context. No exception crosses the C boundary.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_text.h"
#include "schema_lang/describe.h"
#include "schema_lang/json_reader.h"
#include "schema_lang/json_writer.h"
#include "schema_lang/schema_bundle.h"
#include "worker_sdk/schema.h"

namespace schema::json {
namespace {

// Only its own thread touches the record; an empty text is stored as absent.
struct ThreadLocalMessages {
  // These hold the texts returned by Schema_Json_GetLastWarning and Schema_Json_GetLastError. An
  // empty optional makes those getters return null.
  std::optional<std::string> last_warning;
  std::optional<std::string> last_error;
};

ThreadLocalMessages& Messages() {
  // A function-local thread_local is built on first use in each thread, so a thread only ever sees
  // the messages of its own calls.
  thread_local ThreadLocalMessages messages;
  return messages;
}

// Every message write goes through here, which is what keeps the empty-means-absent rule of
// ThreadLocalMessages.
void Store(std::optional<std::string>& field, std::string text) {
  if (text.empty()) {
    field.reset();
  } else {
    field = std::move(text);
  }
}

// Clears both messages; the bundle, or null with "Schema bundle is invalid."
// stored.
const SchemaBundle* BeginCall(const Schema_Bundle* bundle) {
  ThreadLocalMessages& messages = Messages();
  // This runs first in every dump and load, so a message left by an earlier call on this thread
  // never survives into this one.
  messages.last_warning.reset();
  messages.last_error.reset();
  // A handle is usable only when it is non-null, its load result carries no error and it actually
  // holds a bundle. Any of these failing gives the same message.
  if (bundle == nullptr || bundle->result.has_error || bundle->result.bundle == nullptr) {
    messages.last_error = "Schema bundle is invalid.";
    return nullptr;
  }
  return bundle->result.bundle.get();
}

// Returning nullptr_t lets an entry point of any pointer type write return Fail(...).
// Schema_Json_LoadObject calls it only for the stored message and returns 0 itself.
std::nullptr_t Fail(std::string message) {
  Store(Messages().last_error, std::move(message));
  return nullptr;
}

const ComponentDefinition* FindComponent(const SchemaBundle& bundle, std::uint32_t component_id) {
  // The lookup is by numeric id. An unknown id stores a message naming it, for example "Component
  // ID 54 not found in schema bundle."
  const Found<ComponentDefinition> found = bundle.FindComponentById(component_id);
  if (!found.found) {
    Fail("Component ID " + std::to_string(component_id) + " not found in schema bundle.");
    return nullptr;
  }
  return found.definition;
}

// The command at 1-based position `index`, or null with the message stored.
const CommandDefinition* FindCommand(const ComponentDefinition& component, std::uint32_t index) {
  // Without this check, 0 would pass the bounds check below and index - 1 would wrap to
  // 4294967295.
  if (index == 0) {
    Fail("Command index 0 is not valid. Indices start from 1.");
    return nullptr;
  }
  // Valid indices are 1 to commands.size(). With two commands, index 2 selects commands[1], and
  // index 3 is refused with the component's quoted description.
  if (index > component.commands.size()) {
    Fail("Command index " + std::to_string(index) + " does not exist in component " +
         DescribeDefinition(component) + ".");
    return nullptr;
  }
  return &component.commands[index - 1];
}

// Runs the writer and turns its document into the handle; null with the
// messages stored when the writer or the serializer fails.
template <class Write>
Schema_Json* Dump(const SchemaBundle& bundle, Write write) {
  // Each call gets fresh vectors and a root path, so nothing from one conversion leaks into the
  // next. The context borrows the vectors and the bundle for the writer's whole run.
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  ConversionContext context{bundle, warnings, errors};
  const JsonPath root;
  PbioJson document;
  const bool ok = write(context, root, document);
  ThreadLocalMessages& messages = Messages();
  // Warnings are stored before the outcome is checked, so a failed dump still reports what it
  // warned about alongside its error.
  Store(messages.last_warning, JoinLines(warnings));
  if (!ok) return Fail(JoinLines(errors));
  try {
    // Indent -1 gives compact output, and ensure_ascii off keeps non-ASCII text as UTF-8. The
    // strict handler makes dump throw on invalid UTF-8, and the catch turns that into the stored
    // error so the exception does not leave the function.
    return usl::MakeSchemaJson(
        document.dump(-1, ' ', /*ensure_ascii=*/false, PbioJson::error_handler_t::strict));
  } catch (const std::exception& error) {
    return Fail(std::string("Error whilst writing JSON: ") + error.what());
  }
}

// The type an object of a command is written as; an unresolved type writes {}.
bool CommandObjectToJson(ConversionContext& context, const JsonPath& path,
                         const TypeReference& type, Schema_Object* object, PbioJson& out) {
  // A command whose request or response type did not resolve has no fields to write. It is shown
  // as an empty JSON object and counts as success.
  if (type.type_definition == nullptr) {
    out = PbioJson::object();
    return true;
  }
  return ObjectToJson(context, path, *type.type_definition, object, out);
}

// The type an object of a command is read as; an unresolved type takes any
// JSON object and adds nothing.
bool CommandObjectFromJson(ConversionContext& context, const JsonPath& path,
                           const TypeReference& type, const PbioJson& value,
                           Schema_Object* object) {
  if (type.type_definition == nullptr) {
    // Only the shape is checked: any object is accepted, whatever its members, and the payload
    // stays empty.
    if (value.is_object()) return true;
    AddErrorContext(context.errors, path,
                    std::string("JSON value is of type '") + value.type_name() +
                        "', but was expecting an object.");
    return false;
  }
  return ObjectFromJson(context, path, *type.type_definition, value, object);
}

// Callers refuse both null and "" with the same message before any parsing.
bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Parses the text, creates the target with `create` and reads the document
// into it with `read`; the target, or null with the error stored (a target
// that was created is then freed with `destroy`).
template <class Target, class Create, class Read, class Destroy>
Target* Load(const SchemaBundle& bundle, const char* text, Create create, Read read,
             Destroy destroy) {
  PbioJson document;
  try {
    // Parsing happens before create, so malformed text fails without allocating a target that
    // would need freeing.
    document = PbioJson::parse(std::string_view(text));
  } catch (const std::exception& error) {
    return Fail(std::string("Error whilst parsing JSON: ") + error.what());
  }
  Target* target = create();
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  ConversionContext context{bundle, warnings, errors};
  const JsonPath root;
  bool ok = false;
  // An exception from the reader is added after any errors it had already recorded, so the stored
  // message keeps all of them in order.
  try {
    ok = read(context, root, document, target);
  } catch (const std::exception& error) {
    errors.emplace_back(std::string("Error whilst reading JSON: ") + error.what());
  }
  if (ok) return target;
  // The target is destroyed before the message is stored, so a failing load never hands back a
  // partly filled target.
  destroy(target);
  return Fail(JoinLines(errors));
}

// A command's request or response (`type` picks which) written as JSON.
template <class Payload>
Schema_Json* DumpCommandPayload(const Schema_Bundle* bundle, uint32_t component_id,
                                uint32_t command_index, const Payload* payload,
                                const char* null_message, TypeReference CommandDefinition::*type,
                                Schema_Object* (*object_of)(Payload*)) {
  const SchemaBundle* loaded = BeginCall(bundle);
  if (loaded == nullptr) return nullptr;
  if (payload == nullptr) return Fail(null_message);
  const ComponentDefinition* component = FindComponent(*loaded, component_id);
  if (component == nullptr) return nullptr;
  const CommandDefinition* command = FindCommand(*component, command_index);
  if (command == nullptr) return nullptr;
  // The accessor needs a non-const payload, so the const is cast away here.
  Schema_Object* object = object_of(const_cast<Payload*>(payload));
  // command->*type reads request_type or response_type, whichever member pointer the public
  // wrapper passed in.
  return Dump(*loaded, [&](ConversionContext& context, const JsonPath& path, PbioJson& out) {
    return CommandObjectToJson(context, path, command->*type, object, out);
  });
}

// A command's request or response (`type` picks which) read from JSON.
template <class Payload>
Payload* LoadCommandPayload(const Schema_Bundle* bundle, uint32_t component_id,
                            uint32_t command_index, const char* json,
                            TypeReference CommandDefinition::*type, Payload* (*create)(),
                            Schema_Object* (*object_of)(Payload*), void (*destroy)(Payload*)) {
  const SchemaBundle* loaded = BeginCall(bundle);
  if (loaded == nullptr) return nullptr;
  if (IsEmpty(json)) return Fail("JSON string is empty.");
  // This is checked before the component lookup, so index 0 is reported even when the component id
  // is also unknown. The dump path looks up the component first instead.
  if (command_index == 0) return Fail("Command index 0 is not valid. Indices start from 1.");
  const ComponentDefinition* component = FindComponent(*loaded, component_id);
  if (component == nullptr) return nullptr;
  const CommandDefinition* command = FindCommand(*component, command_index);
  if (command == nullptr) return nullptr;
  // The payload is made by create and filled through its object. If reading fails, Load destroys
  // it again; on success the caller owns it.
  return Load<Payload>(
      *loaded, json, create,
      [&](ConversionContext& context, const JsonPath& path, const PbioJson& value,
          Payload* payload) {
        return CommandObjectFromJson(context, path, command->*type, value, object_of(payload));
      },
      destroy);
}

}  // namespace
}  // namespace schema::json

using namespace schema::json;

WORKER_API Schema_Json* Schema_Json_DumpComponentData(const Schema_Bundle* bundle,
                                                      uint32_t component_id,
                                                      const Schema_ComponentData* data) {
  // The order of the checks decides which single message a caller sees: the bundle first, then
  // null data, then the component id.
  const schema::SchemaBundle* loaded = BeginCall(bundle);
  if (loaded == nullptr) return nullptr;
  if (data == nullptr) return Fail("Component data is NULL.");
  const schema::ComponentDefinition* component = FindComponent(*loaded, component_id);
  if (component == nullptr) return nullptr;
  // A dump changes no field, but reading may allocate in the data's arena.
  Schema_Object* fields =
      Schema_GetComponentDataFields(const_cast<Schema_ComponentData*>(data));
  return Dump(*loaded, [&](ConversionContext& context, const JsonPath& path, PbioJson& out) {
    return ComponentDataToJson(context, path, *component, fields, out);
  });
}

WORKER_API Schema_Json* Schema_Json_DumpComponentUpdate(const Schema_Bundle* bundle,
                                                        uint32_t component_id,
                                                        const Schema_ComponentUpdate* update) {
  const schema::SchemaBundle* loaded = BeginCall(bundle);
  if (loaded == nullptr) return nullptr;
  if (update == nullptr) return Fail("Component update is NULL.");
  const schema::ComponentDefinition* component = FindComponent(*loaded, component_id);
  if (component == nullptr) return nullptr;
  auto* source = const_cast<Schema_ComponentUpdate*>(update);
  // The writer gets the whole update rather than one object of it, unlike the data and command
  // dumps.
  return Dump(*loaded, [&](ConversionContext& context, const JsonPath& path, PbioJson& out) {
    return ComponentUpdateToJson(context, path, *component, source, out);
  });
}

WORKER_API Schema_Json* Schema_Json_DumpCommandRequest(const Schema_Bundle* bundle,
                                                       uint32_t component_id,
                                                       uint32_t command_index,
                                                       const Schema_CommandRequest* request) {
  // Request and response dumps differ only in the null message, the member pointer and the object
  // accessor passed to the shared template.
  return DumpCommandPayload(bundle, component_id, command_index, request,
                            "Command request is NULL.", &schema::CommandDefinition::request_type,
                            Schema_GetCommandRequestObject);
}

WORKER_API Schema_Json* Schema_Json_DumpCommandResponse(const Schema_Bundle* bundle,
                                                        uint32_t component_id,
                                                        uint32_t command_index,
                                                        const Schema_CommandResponse* response) {
  return DumpCommandPayload(bundle, component_id, command_index, response,
                            "Command response is NULL.", &schema::CommandDefinition::response_type,
                            Schema_GetCommandResponseObject);
}

WORKER_API Schema_Json* Schema_Json_DumpObject(const Schema_Bundle* bundle,
                                               const char* qualified_type_name,
                                               const Schema_Object* object) {
  const schema::SchemaBundle* loaded = BeginCall(bundle);
  if (loaded == nullptr) return nullptr;
  // Null and "" are refused alike, and before the object is checked, so a call with both wrong
  // reports only the name.
  if (qualified_type_name == nullptr || qualified_type_name[0] == '\0') {
    return Fail("Qualified type name is empty.");
  }
  if (object == nullptr) return Fail("Object is NULL.");
  // The type is looked up by the name's exact text. An unknown name is quoted back in the message.
  const schema::Found<schema::TypeDefinition> type = loaded->FindTypeByName(qualified_type_name);
  if (!type.found) {
    return Fail(std::string("Type '") + qualified_type_name + "' not found in schema bundle.");
  }
  auto* source = const_cast<Schema_Object*>(object);
  return Dump(*loaded, [&](ConversionContext& context, const JsonPath& path, PbioJson& out) {
    return ObjectToJson(context, path, *type.definition, source, out);
  });
}

WORKER_API Schema_ComponentData* Schema_Json_LoadComponentData(const Schema_Bundle* bundle,
                                                               uint32_t component_id,
                                                               const char* json) {
  const schema::SchemaBundle* loaded = BeginCall(bundle);
  if (loaded == nullptr) return nullptr;
  if (IsEmpty(json)) return Fail("JSON string is empty.");
  const schema::ComponentDefinition* component = FindComponent(*loaded, component_id);
  if (component == nullptr) return nullptr;
  // A new component data is created and its fields object is filled by ComponentDataFromJson. It
  // is destroyed if reading fails; on success the caller owns it.
  return Load<Schema_ComponentData>(
      *loaded, json, Schema_CreateComponentData,
      [&](ConversionContext& context, const JsonPath& path, const PbioJson& value,
          Schema_ComponentData* data) {
        return ComponentDataFromJson(context, path, *component, value,
                                     Schema_GetComponentDataFields(data));
      },
      Schema_DestroyComponentData);
}

WORKER_API Schema_ComponentUpdate* Schema_Json_LoadComponentUpdate(const Schema_Bundle* bundle,
                                                                   uint32_t component_id,
                                                                   const char* json) {
  const schema::SchemaBundle* loaded = BeginCall(bundle);
  if (loaded == nullptr) return nullptr;
  if (IsEmpty(json)) return Fail("JSON string is empty.");
  const schema::ComponentDefinition* component = FindComponent(*loaded, component_id);
  if (component == nullptr) return nullptr;
  // Unlike component data, the reader gets the whole update, so it can add events and cleared
  // fields as well as field values.
  return Load<Schema_ComponentUpdate>(
      *loaded, json, Schema_CreateComponentUpdate,
      [&](ConversionContext& context, const JsonPath& path, const PbioJson& value,
          Schema_ComponentUpdate* update) {
        return ComponentUpdateFromJson(context, path, *component, value, update);
      },
      Schema_DestroyComponentUpdate);
}

WORKER_API Schema_CommandRequest* Schema_Json_LoadCommandRequest(const Schema_Bundle* bundle,
                                                                 uint32_t component_id,
                                                                 uint32_t command_index,
                                                                 const char* json) {
  // Request and response loads share LoadCommandPayload. They differ only in the member pointer
  // and in the create, accessor and destroy functions.
  return LoadCommandPayload(bundle, component_id, command_index, json,
                            &schema::CommandDefinition::request_type, Schema_CreateCommandRequest,
                            Schema_GetCommandRequestObject, Schema_DestroyCommandRequest);
}

WORKER_API Schema_CommandResponse* Schema_Json_LoadCommandResponse(const Schema_Bundle* bundle,
                                                                   uint32_t component_id,
                                                                   uint32_t command_index,
                                                                   const char* json) {
  return LoadCommandPayload(bundle, component_id, command_index, json,
                            &schema::CommandDefinition::response_type, Schema_CreateCommandResponse,
                            Schema_GetCommandResponseObject, Schema_DestroyCommandResponse);
}

WORKER_API uint8_t Schema_Json_LoadObject(const Schema_Bundle* bundle,
                                          const char* qualified_type_name, const char* json,
                                          Schema_Object* object) {
  const schema::SchemaBundle* loaded = BeginCall(bundle);
  if (loaded == nullptr) return 0;
  // Only the first failing check is reported, in the order name, JSON text, object.
  const char* refusal = IsEmpty(qualified_type_name) ? "Qualified type name is empty."
                        : IsEmpty(json)                ? "JSON string is empty."
                        : object == nullptr            ? "Object is NULL."
                                                       : nullptr;
  if (refusal != nullptr) {
    Fail(refusal);
    return 0;
  }
  const schema::Found<schema::TypeDefinition> type = loaded->FindTypeByName(qualified_type_name);
  if (!type.found) {
    Fail(std::string("Type '") + qualified_type_name + "' not found in schema bundle.");
    return 0;
  }
  // The caller's object: nothing to create, and nothing to free on failure.
  Schema_Object* filled = Load<Schema_Object>(
      *loaded, json, [object] { return object; },
      [&](ConversionContext& context, const JsonPath& path, const PbioJson& value,
          Schema_Object* target) {
        return ObjectFromJson(context, path, *type.definition, value, target);
      },
      [](Schema_Object*) {});
  // Load returns the caller's object on success and null on failure, which become 1 and 0.
  return filled != nullptr ? 1 : 0;
}

WORKER_API const char* Schema_Json_GetLastError(void) {
  const auto& error = Messages().last_error;
  // The pointer points into this thread's stored string. It stays valid only until the next dump
  // or load on this thread resets or replaces that string.
  return error.has_value() ? error->c_str() : nullptr;
}

WORKER_API const char* Schema_Json_GetLastWarning(void) {
  const auto& warning = Messages().last_warning;
  // This has the same lifetime as the error text. Only dumps store warnings, so after a load this
  // returns null.
  return warning.has_value() ? warning->c_str() : nullptr;
}
