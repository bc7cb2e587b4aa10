#pragma once
// The accessors of generated message types: one function template per
// operation and field kind, instantiated per field number, so that the same
// operation on the same kind and number is one function for every message
// type that has such a field. The generated types (messages.h) wrap them in
// members named after their fields; numbered_accessors.h gives them their
// numbered names.
//
// Each takes a view (PbioMessage or a generated type) and works on its object
// through the schema object functions, so it is used like the object: by one
// thread at a time, reads included (reads move lookup caches and decode
// nested objects in place). Reads do not fail: an absent field reads as 0,
// false, an empty text or span, or an absent object. Strings and bytes are
// stored by pointer: a caller whose bytes do not outlive the message copies
// them into its arena first (PbioCopyBytesToArena).

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "protocol/layout.h"
#include "schema/fields.h"
#include "schema/pbio_message.h"
#include "schema/scalar_types.h"

// Kind tags: the C++ type of one value and the schema type that reads and
// writes it.
struct PbioKindInt32 {
  using Value = std::int32_t;
  using Schema = pbio::Int32Type;
};
struct PbioKindUint32 {
  using Value = std::uint32_t;
  using Schema = pbio::Uint32Type;
};
struct PbioKindInt64 {
  using Value = std::int64_t;
  using Schema = pbio::Int64Type;
};
struct PbioKindUint64 {
  using Value = std::uint64_t;
  using Schema = pbio::Uint64Type;
};
struct PbioKindBool {
  using Value = bool;
  using Schema = pbio::BoolType;
};
struct PbioKindFloat {
  using Value = float;
  using Schema = pbio::FloatType;
};
struct PbioKindDouble {
  using Value = double;
  using Schema = pbio::DoubleType;
};
// Text views of the stored bytes, not validated.
struct PbioKindString {
  using Value = std::string_view;
};
struct PbioKindBytes {
  using Value = PbioByteSpan;
};
// Bytes that are a credential; accessed like bytes (only renderings differ).
struct PbioKindSecret {
  using Value = PbioByteSpan;
};

template <class T>
using PbioList = std::vector<T, usl::allocator<T>>;
template <class V>
using PbioUint32Map = std::unordered_map<std::uint32_t, V, std::hash<std::uint32_t>,
                                         std::equal_to<std::uint32_t>,
                                         usl::allocator<std::pair<const std::uint32_t, V>>>;

// Stores the object pointer into the view and returns the view.
template <class View>
View& PbioMessageInit(View& view, Schema_Object* object) {
  static_cast<PbioMessage&>(view).object = object;
  return view;
}
// A view of type View (PbioMessage or a generated type) of the object.
template <class View>
View PbioMessageWrapAs(Schema_Object* object) {
  View view{};
  return PbioMessageInit(view, object);
}

namespace pbio_detail {

template <class K>
inline constexpr bool kIsText = std::is_same_v<K, PbioKindString> ||
                                std::is_same_v<K, PbioKindBytes> ||
                                std::is_same_v<K, PbioKindSecret>;

template <class K>
typename K::Value FromBytes(pbio::BytesView bytes) {
  if constexpr (std::is_same_v<K, PbioKindString>) {
    return {reinterpret_cast<const char*>(bytes.data), bytes.length};
  } else {
    return {bytes.data, bytes.length};
  }
}

template <class K>
void AddValue(Schema_Object* object, std::uint32_t number, typename K::Value value) {
  if constexpr (kIsText<K>) {
    pbio::AddBytes(object, number, value.data(), static_cast<std::uint32_t>(value.size()));
  } else {
    pbio::Add<typename K::Schema>(object, number, value);
  }
}

}  // namespace pbio_detail

// ---------------------------------------------------------------------------
// Scalars, strings and bytes

// The number of values of the field's wire kind.
template <std::uint32_t N, class K>
std::uint32_t PbioGetCountField(PbioMessage message) {
  if constexpr (pbio_detail::kIsText<K>) {
    return pbio::GetBytesCount(message.object, N);
  } else {
    return pbio::Count<typename K::Schema>(message.object, N);
  }
}

template <std::uint32_t N, class K>
bool PbioHasField(PbioMessage message) {
  return PbioGetCountField<N, K>(message) != 0;
}

// The last value.
template <std::uint32_t N, class K>
typename K::Value PbioGetField(PbioMessage message) {
  if constexpr (pbio_detail::kIsText<K>) {
    return pbio_detail::FromBytes<K>(pbio::GetBytes(message.object, N));
  } else if constexpr (std::is_same_v<K, PbioKindBool>) {
    return pbio::Get<pbio::BoolType>(message.object, N) != 0;
  } else {
    return pbio::Get<typename K::Schema>(message.object, N);
  }
}

template <std::uint32_t N, class K>
typename K::Value PbioIndexField(PbioMessage message, std::uint32_t index) {
  if constexpr (pbio_detail::kIsText<K>) {
    return pbio_detail::FromBytes<K>(pbio::IndexBytes(message.object, N, index));
  } else if constexpr (std::is_same_v<K, PbioKindBool>) {
    return pbio::Index<pbio::BoolType>(message.object, N, index) != 0;
  } else {
    return pbio::Index<typename K::Schema>(message.object, N, index);
  }
}

// Every value, in order.
template <std::uint32_t N, class K>
PbioList<typename K::Value> PbioGetListField(PbioMessage message) {
  PbioList<typename K::Value> values;
  const std::uint32_t count = PbioGetCountField<N, K>(message);
  values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) values.push_back(PbioIndexField<N, K>(message, i));
  return values;
}

template <std::uint32_t N>
void PbioClearField(PbioMessage message) {
  pbio::ClearField(message.object, N);
}

// Replaces the field's values with one value.
template <std::uint32_t N, class K>
void PbioSetField(PbioMessage message, typename K::Value value) {
  pbio::ClearField(message.object, N);
  pbio_detail::AddValue<K>(message.object, N, value);
}

// Appends one value after the earlier ones.
template <std::uint32_t N, class K>
void PbioAddField(PbioMessage message, typename K::Value value) {
  pbio_detail::AddValue<K>(message.object, N, value);
}

// ---------------------------------------------------------------------------
// Nested messages

template <std::uint32_t N>
std::uint32_t PbioGetObjectCountField(PbioMessage message) {
  return pbio::GetObjectCount(message.object, N);
}

template <std::uint32_t N>
bool PbioHasObjectField(PbioMessage message) {
  return PbioGetObjectCountField<N>(message) != 0;
}

// (true, the sub-message, several occurrences merged into one) or (false,
// a null view).
template <std::uint32_t N, class View = PbioMessage>
std::pair<bool, View> PbioGetOptionalObjectField(PbioMessage message) {
  if (PbioGetObjectCountField<N>(message) == 0) return {false, View{}};
  return {true, PbioMessageWrapAs<View>(pbio::GetObject(message.object, N))};
}

// Replaces the field with one new empty sub-message and returns it.
template <std::uint32_t N, class View = PbioMessage>
View PbioMutableObjectField(PbioMessage message) {
  pbio::ClearField(message.object, N);
  return PbioMessageWrapAs<View>(pbio::AddObject(message.object, N));
}

// Appends a new empty element and returns it.
template <std::uint32_t N, class View = PbioMessage>
View PbioAddObjectField(PbioMessage message) {
  return PbioMessageWrapAs<View>(pbio::AddObject(message.object, N));
}

// Element `index`; out of range: a new empty message attached to nothing.
template <std::uint32_t N, class View = PbioMessage>
View PbioIndexObjectField(PbioMessage message, std::uint32_t index) {
  return PbioMessageWrapAs<View>(pbio::IndexObject(message.object, N, index));
}

template <std::uint32_t N, class View = PbioMessage>
PbioList<View> PbioGetObjectListField(PbioMessage message) {
  PbioList<View> views;
  const std::uint32_t count = PbioGetObjectCountField<N>(message);
  views.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    views.push_back(PbioIndexObjectField<N, View>(message, i));
  }
  return views;
}

// ---------------------------------------------------------------------------
// Maps from uint32: repeated entry messages {1: key, 2: value}

// Appends one entry.
template <std::uint32_t N, class K>
void PbioAddMapEntryField(PbioMessage message, std::uint32_t key, typename K::Value value) {
  const PbioMessage entry = PbioAddObjectField<N>(message);
  PbioSetField<1, PbioKindUint32>(entry, key);
  PbioSetField<2, K>(entry, value);
}

// Appends one entry whose value is a new empty message, and returns that.
template <std::uint32_t N, class View = PbioMessage>
View PbioAddMapEntryObjectField(PbioMessage message, std::uint32_t key) {
  const PbioMessage entry = PbioAddObjectField<N>(message);
  PbioSetField<1, PbioKindUint32>(entry, key);
  return PbioMutableObjectField<2, View>(entry);
}

// The entries holding both their key and their value; a later entry for a
// key wins. Byte values point into the message's storage.
template <std::uint32_t N, class K>
PbioUint32Map<typename K::Value> PbioGetMapField(PbioMessage message) {
  static_assert(std::is_same_v<K, PbioKindInt32> || std::is_same_v<K, PbioKindBytes>,
                "maps are read with int32 or bytes values");
  PbioUint32Map<typename K::Value> map;
  const std::uint32_t count = PbioGetObjectCountField<N>(message);
  for (std::uint32_t i = 0; i < count; ++i) {
    const PbioMessage entry = PbioIndexObjectField<N>(message, i);
    if (!PbioHasField<1, PbioKindUint32>(entry) || !PbioHasField<2, K>(entry)) continue;
    map.insert_or_assign(PbioGetField<1, PbioKindUint32>(entry), PbioGetField<2, K>(entry));
  }
  return map;
}

// ---------------------------------------------------------------------------
// Oneofs (described by the layout's descriptor)

// Clears every member field of the oneof.
void PbioClearOneof(PbioMessage message, const PbioLayoutDescriptor& layout, const char* oneof);
// The number of the highest-numbered member holding a value of its kind; 0
// when none does.
std::uint32_t PbioWhichOneof(PbioMessage message, const PbioLayoutDescriptor& layout,
                             const char* oneof);
