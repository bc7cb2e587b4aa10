/*
 * Encodes and decodes the message forms of component data, component updates and command requests
 * and responses on top of the pbio object encoding. Component data and commands are encoded by
 * allocating a wrapper object in the caller's arena that refers to the caller's object under the
 * component id (and, for commands, a command field), then serializing it. They are decoded by
 * parsing into a scratch arena and deep-copying the inner object into new generic data, which
 * outlives the scratch arena. Component updates have no wrapper object. They are sized and written
 * directly, back to front: the cleared ids, then the fields object and the events object, each
 * nested two levels deep.
 */
#include "schema/wire_forms.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "schema/fields.h"
#include "schema/scalar_types.h"
#include "schema/wire_format.h"

namespace {

constexpr char kRequestWithoutCommand[] =
    "command request does not contain a command for component ";
constexpr char kResponseWithoutCommand[] =
    "command response does not contain a command for component ";
constexpr char kStateWithSeveralComponents[] =
    "component update entity_state holds more than one component";
constexpr char kEventWithSeveralComponents[] =
    "component update entity_event holds more than one component";

// Uses the arena's sticky error text, falling back to kPbioErrorNoErrorText when a failure left
// none.
ErrorT<> ArenaError(const Schema_Object* object) {
  const char* text = pbio::GetError(object);
  return ErrorT<>(text != nullptr ? text : kPbioErrorNoErrorText);
}

// The object of the one component in field `field_id` of the update message
// into `*out`; an absent field leaves `*out` as it is.
Result<> TakeComponentObject(Schema_Object* message, std::uint32_t field_id,
                             const char* several_components, Schema_Object** out) {
  // An absent field returns success and leaves `*out` untouched. The error check after GetObject
  // catches a failure that the lookup left in the arena.
  if (pbio::GetObjectCount(message, field_id) == 0) return {};
  Schema_Object* state = pbio::GetObject(message, field_id);
  if (pbio::GetError(message) != nullptr) return ArenaError(message);
  // Zero components also leaves `*out` as it is. More than one is refused because `*out` can hold
  // only one object.
  const std::uint32_t components = pbio::GetUniqueFieldIdCount(state);
  if (components > 1) return ErrorT<>(several_components);
  if (components == 1) {
    std::uint32_t component_id;
    pbio::GetUniqueFieldIds(state, &component_id);
    *out = pbio::GetObject(state, component_id);
  }
  return {};
}

// The message is allocated in the payload's arena, giving message{component_id{command_field:
// payload}} with the payload added by reference.
Result<PbioByteVector> EncodeCommand(std::uint32_t component_id, std::uint32_t command_field,
                                     const PbioArenaHolder& payload) {
  Schema_Object* object = HolderObject(&payload);
  Schema_Object* message = pbio::AllocateObject(object);
  PbioAddObjectReference(pbio::AddObject(message, component_id), command_field, object);
  return PbioSerializeMessage(PbioMessageWrap(message));
}

Result<DecodedCommand> DecodeCommand(std::uint32_t component_id, PbioByteSpan bytes,
                                     bool is_request) {
  // The scratch arena is freed on return, so the command object found in it is deep-copied into a
  // new generic data holder before returning.
  PbioArenaPtr scratch = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(scratch.get());
  if (Result<> parsed = PbioParseMessage(PbioMessageWrap(root), bytes); !parsed) {
    return std::move(parsed).Error();
  }
  Schema_Object* commands = pbio::GetObject(root, component_id);
  if (pbio::GetError(root) != nullptr) return ArenaError(root);
  // Zero or several command fields both get this error. For example, component 54 in a request
  // gives "command request does not contain a command for component 54". The 16-byte buffer holds
  // the at most 10 digits of a uint32.
  if (pbio::GetUniqueFieldIdCount(commands) != 1) {
    const char* prefix = is_request ? kRequestWithoutCommand : kResponseWithoutCommand;
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof(digits), component_id).ptr;
    usl::string message(prefix);
    message.append(digits, end);
    return ErrorT<>(std::move(message));
  }
  std::uint32_t command_field;
  pbio::GetUniqueFieldIds(commands, &command_field);
  Schema_Object* command = pbio::GetObject(commands, command_field);
  if (pbio::GetError(root) != nullptr) return ArenaError(root);
  PbioArenaHolderPtr payload = CreateGenericData();
  if (Result<> copied = PbioDeepCopyObject(command, HolderObject(payload.get())); !copied) {
    return std::move(copied).Error();
  }
  // Parity is not checked: an even field in a request still names a command.
  const std::uint32_t index = is_request ? command_field / 2 + command_field % 2
                                         : command_field / 2;
  // Request index 3 is encoded as field 5 and decodes as 5/2 + 1 = 3. Response index 3 is field 6,
  // and 6/2 = 3.
  return DecodedCommand{std::move(payload), index};
}

}  // namespace

namespace {

// Field 2 or 3 of the update message: an object whose one field, numbered by
// the component id, is the update's fields or events object.
std::uint64_t ComponentObjectSize(std::uint32_t component_id, std::uint64_t object_size) {
  // The leading 1 is the one-byte tag of field 2 or 3. For component 54 with a 10-byte object: the
  // tag is 2 bytes, the prefixed object is 10 + 1 = 11, so inner is 13, and the total is 1 + 13 +
  // 1 = 15.
  const std::uint64_t inner =
      PbioTagSize(component_id, kPbioWireLengthDelimited) + PbioLengthPrefixedSize(object_size);
  return 1 + PbioLengthPrefixedSize(inner);
}

unsigned char* WriteComponentObjectBackwards(std::uint32_t field_id, std::uint32_t component_id,
                                             Schema_Object* object, unsigned char* end) {
  // `mark` is where the object ends, so mark - end is first the object's length and then the inner
  // length, which also covers the component tag and the object's prefix. The steps mirror
  // ComponentObjectSize.
  unsigned char* const mark = end;
  end = PbioWriteBackwards(object, end);
  end = PbioWriteVarint64Backwards(end, static_cast<std::uint64_t>(mark - end));
  end = PbioWriteVarint32Backwards(end, PbioMakeTag(component_id, kPbioWireLengthDelimited));
  end = PbioWriteVarint64Backwards(end, static_cast<std::uint64_t>(mark - end));
  return PbioWriteVarint32Backwards(end, PbioMakeTag(field_id, kPbioWireLengthDelimited));
}

// The cleared ids' varints, and their field's size: a single id is a tag
// and its varint, several are packed behind one tag and length, as the
// writer of a repeated field does.
std::uint64_t ClearedVarintsSize(const PbioFieldIdSet& cleared) {
  std::uint64_t size = 0;
  for (const std::uint32_t field_id : cleared) size += PbioVarintSize32(field_id);
  return size;
}
// Example: cleared {3, 200} gives varints of 1 + 2 = 3 bytes, packed as 1 + 3 + 1 = 5. The single
// id {200} gives 1 + 2 = 3 with no length prefix.
std::uint64_t ClearedFieldSize(const PbioFieldIdSet& cleared) {
  if (cleared.empty()) return 0;
  const std::uint64_t varints = ClearedVarintsSize(cleared);
  return 1 + (cleared.size() == 1 ? varints : PbioLengthPrefixedSize(varints));
}

}  // namespace

// Must equal what WriteComponentUpdateBackwards writes, so each part uses the same HasFields and
// single-or-packed choices. An update with nothing in it sizes to 0.
std::uint64_t ComponentUpdateEncodedSize(std::uint32_t component_id,
                                         const Schema_ComponentUpdate& update) {
  std::uint64_t size = ClearedFieldSize(update.cleared);
  if (pbio::HasFields(update.fields)) {
    size += ComponentObjectSize(component_id, PbioComputeSize(update.fields));
  }
  if (pbio::HasFields(update.events)) {
    size += ComponentObjectSize(component_id, PbioComputeSize(update.events));
  }
  return size;
}

unsigned char* WriteComponentUpdateBackwards(std::uint32_t component_id,
                                             const Schema_ComponentUpdate& update,
                                             unsigned char* end) {
  // Last field first: events, fields, then the cleared ids.
  if (pbio::HasFields(update.events)) {
    end = WriteComponentObjectBackwards(kEntityComponentUpdateEntityEvent, component_id,
                                        update.events, end);
  }
  if (pbio::HasFields(update.fields)) {
    end = WriteComponentObjectBackwards(kEntityComponentUpdateEntityState, component_id,
                                        update.fields, end);
  }
  if (update.cleared.empty()) return end;
  // The varints' size is known, so they are written forwards from their
  // start, in the set's order.
  const std::uint64_t varints = ClearedVarintsSize(update.cleared);
  // Space for all the varints is reserved first. Each iteration moves `at` past one varint and
  // writes it backwards to end there, so the ids come out in the set's order.
  end -= varints;
  unsigned char* at = end;
  for (const std::uint32_t field_id : update.cleared) {
    at += PbioVarintSize32(field_id);
    PbioWriteVarint32Backwards(at, field_id);
  }
  // A single id is written unpacked, its varint tag directly before it, matching
  // ClearedFieldSize's single-id case.
  if (update.cleared.size() == 1) {
    return PbioWriteVarint32Backwards(
        end, PbioMakeTag(kEntityComponentUpdateFieldsToClear, kPbioWireVarint));
  }
  end = PbioWriteVarint64Backwards(end, varints);
  return PbioWriteVarint32Backwards(
      end, PbioMakeTag(kEntityComponentUpdateFieldsToClear, kPbioWireLengthDelimited));
}

Result<PbioByteVector> EncodeComponentUpdate(std::uint32_t component_id,
                                             const Schema_ComponentUpdate& update) {
  const std::uint64_t size = ComponentUpdateEncodedSize(component_id, update);
  // Refused before allocating, matching the 2^31 limit of the object writer.
  if (size >= kPbioTooLargeLength) {
    return ErrorT<>("Pbio serialization failed: serialized length exceeds the 2GiB maximum");
  }
  // The buffer is exactly the computed size; the writer fills it from its end, so its start lands
  // on bytes.data() only while the sizing and writing agree.
  PbioByteVector bytes(size);
  WriteComponentUpdateBackwards(component_id, update, bytes.data() + size);
  return bytes;
}

Result<Schema_ComponentUpdate> DecodeComponentUpdate(PbioByteSpan bytes) {
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  Schema_Object* root = update.Root();
  // The parsed entries point into the input, so the bytes are first copied into the update's
  // arena, which lives as long as the update.
  const PbioCheckedByteSpan copy = PbioCopyBytesToArenaChecked(PbioMessageWrap(root), bytes);
  if (Result<> parsed = PbioParseMessage(PbioMessageWrap(root), copy); !parsed) {
    return std::move(parsed).Error();
  }
  // The parsed field 1 is the cleared-field list; the set follows it.
  const std::uint32_t cleared_count =
      pbio::Count<pbio::Uint32Type>(root, kEntityComponentUpdateFieldsToClear);
  // Repeated ids collapse into one set entry.
  for (std::uint32_t i = 0; i < cleared_count; ++i) {
    update.cleared.insert(
        pbio::Index<pbio::Uint32Type>(root, kEntityComponentUpdateFieldsToClear, i));
  }
  // A state or event object with several components would lose all but one.
  if (Result<> taken = TakeComponentObject(root, kEntityComponentUpdateEntityState,
                                           kStateWithSeveralComponents, &update.fields);
      !taken) {
    return std::move(taken).Error();
  }
  if (Result<> taken = TakeComponentObject(root, kEntityComponentUpdateEntityEvent,
                                           kEventWithSeveralComponents, &update.events);
      !taken) {
    return std::move(taken).Error();
  }
  // A lookup can leave error text in the arena without failing its own return, so this final check
  // catches it.
  if (pbio::GetError(root) != nullptr) return ArenaError(root);
  return update;
}

Result<PbioByteVector> EncodeComponentData(std::uint32_t component_id,
                                           const PbioArenaHolder& data) {
  Schema_Object* object = HolderObject(&data);
  // The wrapper lives in the data's arena and refers to the data's object under the component id,
  // encoding as {component_id: fields}.
  Schema_Object* wrapper = pbio::AllocateObject(object);
  PbioAddObjectReference(wrapper, component_id, object);
  return PbioSerializeMessage(PbioMessageWrap(wrapper));
}

Result<PbioArenaHolderPtr> DecodeComponentData(std::uint32_t component_id, PbioByteSpan bytes,
                                               bool bytes_are_fields) {
  PbioArenaPtr scratch = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(scratch.get());
  if (bytes_are_fields) {
    // The decode below reads them in place; they need not fit a bytes value
    // of the wrapper form, only the 32-bit length of the decoder.
    if (bytes.size() > UINT32_MAX) return ErrorT<>(kPbioErrorInvalidLength);
    // Stored as a bytes entry under the component id, it takes the place of a parsed wrapper, and
    // the object lookup below decodes it.
    pbio::AddBytes(root, component_id, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } else if (Result<> parsed = PbioParseMessage(PbioMessageWrap(root), bytes); !parsed) {
    return std::move(parsed).Error();
  }
  Schema_Object* fields = pbio::GetObject(root, component_id);
  // Fields that failed to decode would be missing from the copy.
  if (pbio::GetError(root) != nullptr) return ArenaError(root);
  PbioArenaHolderPtr data = CreateGenericData();
  if (Result<> copied = PbioDeepCopyObject(fields, HolderObject(data.get())); !copied) {
    return std::move(copied).Error();
  }
  return data;
}

Result<PbioByteVector> EncodeCommandRequest(std::uint32_t component_id,
                                            std::uint32_t command_index,
                                            const PbioArenaHolder& request) {
  // Requests use odd fields and responses even ones; index 1 maps to fields 1 and 2, index 2 to 3
  // and 4.
  return EncodeCommand(component_id, 2 * command_index - 1, request);
}

Result<PbioByteVector> EncodeCommandResponse(std::uint32_t component_id,
                                             std::uint32_t command_index,
                                             const PbioArenaHolder& response) {
  return EncodeCommand(component_id, 2 * command_index, response);
}

Result<DecodedCommand> DecodeCommandRequest(std::uint32_t component_id, PbioByteSpan bytes) {
  return DecodeCommand(component_id, bytes, true);
}

Result<DecodedCommand> DecodeCommandResponse(std::uint32_t component_id, PbioByteSpan bytes) {
  return DecodeCommand(component_id, bytes, false);
}

PbioFieldIdVector GetEntityStateComponentIds(PbioMessage entity_state) {
  PbioFieldIdVector ids = PbioGetUniqueFieldIdVector(entity_state);
  // lower_bound relies on the ids being in ascending order. Every id below
  // kFirstEntityStateComponentId is dropped, and the rest keep their order.
  ids.erase(ids.begin(), std::lower_bound(ids.begin(), ids.end(), kFirstEntityStateComponentId));
  return ids;
}
