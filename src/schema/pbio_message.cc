/*
 * Serializes a message into a new vector, deep-copies an object by encoding it into a buffer in
 * the destination's arena and parsing it back, and reads the arena's error text, distinct field
 * ids or arena copies of bytes. Failures come back as Result errors.
 */
#include "schema/pbio_message.h"

#include <cstring>

namespace {

constexpr char kCopyTooLarge[] =
    "Pbio object copy failed: serialized length of the source object exceeds the 2GiB maximum";

}  // namespace

Result<PbioByteVector> PbioSerializeMessage(PbioMessage message) {
  PbioByteVector bytes;
  Result<> written = PbioSerializeObjectInto(message.object, bytes);
  if (!written) return std::move(written).Error();
  return bytes;
}

Result<> PbioDeepCopyObject(Schema_Object* source, Schema_Object* destination) {
  const std::uint32_t length = PbioWriteBufferLength(source);
  // The length is checked before any allocation, so a source that is too large fails and leaves
  // the destination unchanged.
  if (length == kPbioTooLargeLength) return ErrorT<>(kCopyTooLarge);
  unsigned char* buffer = pbio::AllocateBuffer(destination, length);
  // The size was just computed, so writing cannot fail.
  PbioWriteBackwards(source, buffer + length);
  // The clear comes after the encode, so the destination's fields are replaced rather than merged.
  pbio::Clear(destination);
  if (!PbioParseFields(destination, buffer, length)) {
    const char* text = pbio::GetError(destination);
    return ErrorT<>(text != nullptr ? text : kPbioErrorNoErrorText);
  }
  return {};
}

std::optional<usl::string> PbioGetErrorString(PbioMessage message) {
  const char* text = pbio::GetError(message.object);
  if (text == nullptr) return std::nullopt;
  return usl::string(text);
}

PbioFieldIdVector PbioGetUniqueFieldIdVector(PbioMessage message) {
  PbioFieldIdVector ids(pbio::GetUniqueFieldIdCount(message.object));
  // Skipped for an empty vector, whose data pointer may be null.
  if (!ids.empty()) pbio::GetUniqueFieldIds(message.object, ids.data());
  return ids;
}

PbioByteSpan PbioCopyBytesToArena(PbioMessage message, PbioByteSpan bytes) {
  // Sized in full (not cut to 32 bits), so that the copy always fits.
  auto* copy = static_cast<unsigned char*>(PbioObjectAllocate(message.object, bytes.size(), 8));
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  return {copy, bytes.size()};
}
