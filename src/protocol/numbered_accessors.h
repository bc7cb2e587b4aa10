/*
 * Generates, by macro expansion, plain inline functions whose names fix a field number and a value
 * kind, and which forward straight to the templates of accessors.h with those two as template
 * arguments. Each function is exactly one template call and adds no checks or state of its own.
 * PBIO_NUMBERED_KIND_ACCESSORS(N, Kind) makes the six scalar accessors of one kind.
 * PBIO_NUMBERED_ACCESSORS(N) expands it for nine kinds and adds the clear, object and uint32-keyed
 * map accessors, which take no kind. Expanding the latter for each number and then undefining both
 * macros leaves only the named functions visible to includers.
 */
#pragma once
// The accessors of accessors.h under their numbered names: Pbio, the
// operation, the value kind, "Field" and the field number, as in
// PbioGetInt64Field1 (reads field 1 as int64), PbioSetBytesField3 (replaces
// field 3 with one byte string) or PbioMutableObjectField2 (replaces field 2
// with a new empty sub-message). They take any view and serve every message
// type with such a field; the generated types' named members (messages.h)
// check the field's kind, these do not. Field numbers 1 to 32 have names; the
// templates serve any number.

#include "protocol/accessors.h"

// Kind must name a type PbioKind##Kind with a nested Value type, which fixes the argument and
// return types. For example, PBIO_NUMBERED_KIND_ACCESSORS(3, Bool) yields PbioGetBoolField3, which
// returns PbioKindBool::Value, and PbioGetBoolCountField3, which forwards to PbioGetCountField<3,
// PbioKindBool>. The Set and Add forms differ only in which template they call, so whether a value
// replaces or appends is decided in accessors.h.
#define PBIO_NUMBERED_KIND_ACCESSORS(N, Kind)                                             \
  inline PbioKind##Kind::Value PbioGet##Kind##Field##N(PbioMessage message) {             \
    return PbioGetField<N, PbioKind##Kind>(message);                                      \
  }                                                                                       \
  inline bool PbioHas##Kind##Field##N(PbioMessage message) {                              \
    return PbioHasField<N, PbioKind##Kind>(message);                                      \
  }                                                                                       \
  inline void PbioSet##Kind##Field##N(PbioMessage message, PbioKind##Kind::Value value) { \
    PbioSetField<N, PbioKind##Kind>(message, value);                                      \
  }                                                                                       \
  inline void PbioAdd##Kind##Field##N(PbioMessage message, PbioKind##Kind::Value value) { \
    PbioAddField<N, PbioKind##Kind>(message, value);                                      \
  }                                                                                       \
  inline std::uint32_t PbioGet##Kind##CountField##N(PbioMessage message) {                \
    return PbioGetCountField<N, PbioKind##Kind>(message);                                 \
  }                                                                                       \
  inline PbioList<PbioKind##Kind::Value> PbioGet##Kind##ListField##N(PbioMessage message) { \
    return PbioGetListField<N, PbioKind##Kind>(message);                                  \
  }

// Object and map accessors have no kind parameter, so they are written once per number here,
// outside the per-kind macro. The map helpers fix the key as std::uint32_t and offer only Int32,
// Bytes and sub-message values. PbioAddUint32ObjectMapEntryField##N returns the new value message
// for the caller to fill, in the same way that PbioAddObjectField##N returns the element it
// appended. PbioClearField##N forwards with the number alone.
#define PBIO_NUMBERED_ACCESSORS(N)                                                          \
  PBIO_NUMBERED_KIND_ACCESSORS(N, Int32)                                                    \
  PBIO_NUMBERED_KIND_ACCESSORS(N, Uint32)                                                   \
  PBIO_NUMBERED_KIND_ACCESSORS(N, Int64)                                                    \
  PBIO_NUMBERED_KIND_ACCESSORS(N, Uint64)                                                   \
  PBIO_NUMBERED_KIND_ACCESSORS(N, Bool)                                                     \
  PBIO_NUMBERED_KIND_ACCESSORS(N, Float)                                                    \
  PBIO_NUMBERED_KIND_ACCESSORS(N, Double)                                                   \
  PBIO_NUMBERED_KIND_ACCESSORS(N, String)                                                   \
  PBIO_NUMBERED_KIND_ACCESSORS(N, Bytes)                                                    \
  inline void PbioClearField##N(PbioMessage message) { PbioClearField<N>(message); }        \
  inline bool PbioHasObjectField##N(PbioMessage message) {                                  \
    return PbioHasObjectField<N>(message);                                                  \
  }                                                                                         \
  inline std::uint32_t PbioGetObjectCountField##N(PbioMessage message) {                    \
    return PbioGetObjectCountField<N>(message);                                             \
  }                                                                                         \
  inline std::pair<bool, PbioMessage> PbioGetOptionalObjectField##N(PbioMessage message) {  \
    return PbioGetOptionalObjectField<N>(message);                                          \
  }                                                                                         \
  inline PbioMessage PbioMutableObjectField##N(PbioMessage message) {                       \
    return PbioMutableObjectField<N>(message);                                              \
  }                                                                                         \
  inline PbioMessage PbioAddObjectField##N(PbioMessage message) {                           \
    return PbioAddObjectField<N>(message);                                                  \
  }                                                                                         \
  inline PbioMessage PbioIndexObjectField##N(PbioMessage message, std::uint32_t index) {    \
    return PbioIndexObjectField<N>(message, index);                                         \
  }                                                                                         \
  inline PbioList<PbioMessage> PbioGetObjectListField##N(PbioMessage message) {             \
    return PbioGetObjectListField<N>(message);                                              \
  }                                                                                         \
  inline void PbioAddUint32Int32MapEntryField##N(PbioMessage message, std::uint32_t key,    \
                                                 std::int32_t value) {                      \
    PbioAddMapEntryField<N, PbioKindInt32>(message, key, value);                            \
  }                                                                                         \
  inline void PbioAddUint32BytesMapEntryField##N(PbioMessage message, std::uint32_t key,    \
                                                 PbioByteSpan value) {                      \
    PbioAddMapEntryField<N, PbioKindBytes>(message, key, value);                            \
  }                                                                                         \
  inline PbioMessage PbioAddUint32ObjectMapEntryField##N(PbioMessage message,               \
                                                         std::uint32_t key) {               \
    return PbioAddMapEntryObjectField<N>(message, key);                                     \
  }                                                                                         \
  inline PbioUint32Map<std::int32_t> PbioGetUint32Int32MapField##N(PbioMessage message) {   \
    return PbioGetMapField<N, PbioKindInt32>(message);                                      \
  }                                                                                         \
  inline PbioUint32Map<PbioByteSpan> PbioGetUint32BytesMapField##N(PbioMessage message) {   \
    return PbioGetMapField<N, PbioKindBytes>(message);                                      \
  }

// The numbers are listed one by one because the preprocessor cannot loop. Each expansion defines 9
// × 6 + 13 = 67 inline functions, so every number here gets the full set. A field number above 32
// has no named form and must call the template in accessors.h directly, for example
// PbioGetField<40, PbioKindInt64>(message).
PBIO_NUMBERED_ACCESSORS(1)
PBIO_NUMBERED_ACCESSORS(2)
PBIO_NUMBERED_ACCESSORS(3)
PBIO_NUMBERED_ACCESSORS(4)
PBIO_NUMBERED_ACCESSORS(5)
PBIO_NUMBERED_ACCESSORS(6)
PBIO_NUMBERED_ACCESSORS(7)
PBIO_NUMBERED_ACCESSORS(8)
PBIO_NUMBERED_ACCESSORS(9)
PBIO_NUMBERED_ACCESSORS(10)
PBIO_NUMBERED_ACCESSORS(11)
PBIO_NUMBERED_ACCESSORS(12)
PBIO_NUMBERED_ACCESSORS(13)
PBIO_NUMBERED_ACCESSORS(14)
PBIO_NUMBERED_ACCESSORS(15)
PBIO_NUMBERED_ACCESSORS(16)
PBIO_NUMBERED_ACCESSORS(17)
PBIO_NUMBERED_ACCESSORS(18)
PBIO_NUMBERED_ACCESSORS(19)
PBIO_NUMBERED_ACCESSORS(20)
PBIO_NUMBERED_ACCESSORS(21)
PBIO_NUMBERED_ACCESSORS(22)
PBIO_NUMBERED_ACCESSORS(23)
PBIO_NUMBERED_ACCESSORS(24)
PBIO_NUMBERED_ACCESSORS(25)
PBIO_NUMBERED_ACCESSORS(26)
PBIO_NUMBERED_ACCESSORS(27)
PBIO_NUMBERED_ACCESSORS(28)
PBIO_NUMBERED_ACCESSORS(29)
PBIO_NUMBERED_ACCESSORS(30)
PBIO_NUMBERED_ACCESSORS(31)
PBIO_NUMBERED_ACCESSORS(32)

#undef PBIO_NUMBERED_ACCESSORS
#undef PBIO_NUMBERED_KIND_ACCESSORS
