#pragma once
// Whole-message operations for the library's own code: parsing, serializing,
// deep copies, byte copies into an arena, field-id lists and the arena's error
// text, as Result values and allocator-hook containers over the Schema_*
// object functions.
//
// A PbioMessage is a view: one Schema_Object pointer, owning nothing, valid
// as long as the arena that holds the object. Every generated message type is
// a view of exactly this layout. An OwnedPbioMessage holds a new arena (blocks
// from the allocator hook) together with the view of its root object; it is
// moved, never copied, and the last holder destroys the arena and with it
// every object and buffer in it. Like everything in an arena, a message and
// its holder are used by one thread at a time, reads included; whole holders
// may be handed between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "schema/fields.h"
#include "schema/object.h"
#include "schema/wire_format.h"

// The view of one message.
struct PbioMessage {
  Schema_Object* object;
};

inline PbioMessage PbioMessageWrap(Schema_Object* object) { return PbioMessage{object}; }

using PbioByteSpan = std::span<const unsigned char>;
using PbioByteVector = std::vector<unsigned char, usl::allocator<unsigned char>>;
using PbioFieldIdVector = std::vector<std::uint32_t, usl::allocator<std::uint32_t>>;

// A byte span that is never a null pointer with a non-zero length: building
// one from such a pair is a broken precondition and ends the process.
class PbioCheckedByteSpan {
 public:
  PbioCheckedByteSpan() noexcept = default;
  PbioCheckedByteSpan(const unsigned char* data, std::size_t size) : data_(data), size_(size) {
    if (data == nullptr && size != 0) [[unlikely]]
      result_detail::BrokenInvariant();
  }
  explicit PbioCheckedByteSpan(PbioByteSpan bytes)
      : PbioCheckedByteSpan(bytes.data(), bytes.size()) {}

  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  PbioByteSpan span() const noexcept { return {data_, size_}; }
  operator PbioByteSpan() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A message together with the arena that holds it: {destroy function, arena,
// root view}, the first two words laid out as a PbioArenaHolder. `View` is
// PbioMessage or a generated message type (a PbioMessage of the same size).
template <class View = PbioMessage>
class OwnedPbioMessage {
  static_assert(std::is_base_of_v<PbioMessage, View> && sizeof(View) == sizeof(PbioMessage),
                "a message view is exactly one Schema_Object pointer");

 public:
  // A new arena over usl::Allocate/usl::Deallocate (no user state) with an
  // empty root message.
  static OwnedPbioMessage Create() {
    OwnedPbioMessage message;
    message.destroy_ = &PbioDestroyArena;
    message.arena_ = PbioCreateArena();
    static_cast<PbioMessage&>(message.root_) = PbioMessageWrap(Arena::RootObject(message.arena_));
    return message;
  }

  OwnedPbioMessage() noexcept = default;
  OwnedPbioMessage(OwnedPbioMessage&& other) noexcept
      : destroy_(other.destroy_),
        arena_(std::exchange(other.arena_, nullptr)),
        root_(std::exchange(other.root_, View{})) {}
  OwnedPbioMessage& operator=(OwnedPbioMessage&& other) noexcept {
    if (this != &other) {
      Reset();
      destroy_ = other.destroy_;
      arena_ = std::exchange(other.arena_, nullptr);
      root_ = std::exchange(other.root_, View{});
    }
    return *this;
  }
  OwnedPbioMessage(const OwnedPbioMessage&) = delete;
  OwnedPbioMessage& operator=(const OwnedPbioMessage&) = delete;
  ~OwnedPbioMessage() { Reset(); }

  // The root view; a null view after a move.
  View Root() const noexcept { return root_; }
  PbioArena* arena() const noexcept { return arena_; }
  explicit operator bool() const noexcept { return arena_ != nullptr; }

  // Destroys the arena now (every view taken from it dies with it).
  void Reset() noexcept {
    if (arena_ != nullptr) destroy_(std::exchange(arena_, nullptr));
    root_ = View{};
  }

 private:
  void (*destroy_)(PbioArena*) = &PbioDestroyArena;
  PbioArena* arena_ = nullptr;
  View root_{};
};

template <class View = PbioMessage>
OwnedPbioMessage<View> CreateOwnedPbioMessage() {
  return OwnedPbioMessage<View>::Create();
}

// Merges the bytes into the message's object (new values after existing ones
// of the same field). The bytes must outlive the object: length-delimited
// values point into them. On failure the message is the arena's error text,
// or kPbioErrorNoErrorText; the fields decoded before the fault stay.
inline Result<> PbioParseMessage(PbioMessage message, PbioByteSpan bytes) {
  return PbioParseObject(message.object, bytes);
}

// The encoding in a new vector of exactly its size; fails when it would be
// 2^31 bytes or more.
Result<PbioByteVector> PbioSerializeMessage(PbioMessage message);

// The same into the caller's vector (anything with resize(n) and data()),
// which ends up exactly the encoded size, or empty on failure.
template <class ByteVector>
Result<> PbioSerializeMessageInto(PbioMessage message, ByteVector& out) {
  return PbioSerializeObjectInto(message.object, out);
}

// Replaces the destination's fields by an independent copy of the source's:
// the source is encoded into a buffer of the destination's arena and decoded
// from there, so the copy shares nothing with the source (lists, bytes and
// nested objects come over as encoded values). A source of 2^31 bytes or more
// fails and leaves the destination unchanged.
Result<> PbioDeepCopyObject(Schema_Object* source, Schema_Object* destination);

// The arena's error text, or none.
std::optional<usl::string> PbioGetErrorString(PbioMessage message);

// The distinct field ids of the object, ascending.
PbioFieldIdVector PbioGetUniqueFieldIdVector(PbioMessage message);

inline void PbioClearMessage(PbioMessage message) { pbio::Clear(message.object); }

// Copies the bytes into a new block of the message's arena and returns the
// copy, which lives until the arena is destroyed.
PbioByteSpan PbioCopyBytesToArena(PbioMessage message, PbioByteSpan bytes);
inline PbioCheckedByteSpan PbioCopyBytesToArenaChecked(PbioMessage message, PbioByteSpan bytes) {
  return PbioCheckedByteSpan(PbioCopyBytesToArena(message, bytes));
}
