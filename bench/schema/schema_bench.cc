// Schema objects against libprotobuf (arena allocation, generated code) on the
// same messages and the same bytes: parsing and reading every field, and
// building and serializing. Three messages: a component update of 20 scalar
// fields and 2 nested objects, a batch of 100 such updates, and a 1 KiB bytes
// payload. Each pair runs once per side ("ours" and "peer"). Also a 1 MB
// message of two repeated fields, decoded and read with its fields in id
// order and out of it.

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <malloc.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_instrument.h"
#include "bench_messages.pb.h"
#include "schema/object.h"
#include "worker_sdk/schema.h"

namespace {

// The batch message carries this many component updates, built from UpdateValues(0) to
// UpdateValues(99).
constexpr int kBatchSize = 100;
// Size of the bytes field of the payload message, in both the builders and the readers.
constexpr std::uint32_t kPayloadSize = 1024;

// Field numbers of bench_messages.proto.
enum UpdateField : std::uint32_t {
  // Ids run from 1 for kEntityId to 20 for kExperience; the two nested objects use 30 and 31.
  kEntityId = 1,
  kComponentId,
  kSequence,
  kFlags,
  kTeam,
  kScore,
  kDelta,
  kChecksum,
  kTimestamp,
  kOffset,
  kBigOffset,
  kSpeed,
  kHeading,
  kAltitude,
  kMass,
  kVisible,
  kActive,
  kState,
  kLevel,
  kExperience,
  kPosition = 30,
  kHealth = 31,
};

// The i-th update's values (non-negative where protobuf writes 10-byte
// varints for negative int32, so that both sides produce the same bytes).
struct UpdateValues {
  // Every value that varies depends on i, so the 100 updates of a batch differ. Negative values
  // appear only in fields that FillOurs writes as Sint or Sfixed. entity_id and timestamp exceed
  // 32 bits.
  explicit UpdateValues(int i)
      : entity_id(9000000000 + i),
        component_id(1000 + i % 7),
        sequence(1234567 + i),
        flags(0x1F & i),
        team(i % 4),
        score(-250 + i),
        delta(-123456789 - i),
        checksum(0xDEADBEEF ^ i),
        timestamp(1718000000000 + i),
        offset(-42 - i),
        big_offset(-420000000000 - i),
        speed(5.5f + i),
        heading(0.25f * i),
        altitude(123.456 + i),
        mass(80.5),
        visible(i % 2),
        active(1),
        state(i % 3),
        level(12 + i % 50),
        experience(1500000 + 17 * i),
        x(10.5 * i),
        y(-3.25),
        z(1000.125 + i),
        current(75 + i % 20),
        max(100),
        regen(0.5f),
        dead(0) {}
  std::int64_t entity_id;
  std::uint32_t component_id;
  std::uint64_t sequence;
  std::uint32_t flags;
  std::int32_t team;
  std::int32_t score;
  std::int64_t delta;
  std::uint32_t checksum;
  std::uint64_t timestamp;
  std::int32_t offset;
  std::int64_t big_offset;
  float speed;
  float heading;
  double altitude;
  double mass;
  // visible, active and dead are stored as 0 or 1 in a byte; the protobuf side turns them into
  // bool.
  std::uint8_t visible;
  std::uint8_t active;
  std::uint32_t state;
  std::uint32_t level;
  std::int64_t experience;
  double x, y, z;
  std::int32_t current;
  std::int32_t max;
  float regen;
  std::uint8_t dead;
};

// ---------------------------------------------------------------------------
// libprotobuf side

void FillProtobuf(bench::ComponentUpdate* m, const UpdateValues& v) {
  // Each field is set in the same order that FillOurs adds it, with the same values. WireBytes
  // requires the two serialized forms to match byte for byte.
  m->set_entity_id(v.entity_id);
  m->set_component_id(v.component_id);
  m->set_sequence(v.sequence);
  m->set_flags(v.flags);
  m->set_team(v.team);
  m->set_score(v.score);
  m->set_delta(v.delta);
  m->set_checksum(v.checksum);
  m->set_timestamp(v.timestamp);
  m->set_offset(v.offset);
  m->set_big_offset(v.big_offset);
  m->set_speed(v.speed);
  m->set_heading(v.heading);
  m->set_altitude(v.altitude);
  m->set_mass(v.mass);
  m->set_visible(v.visible != 0);
  m->set_active(v.active != 0);
  m->set_state(static_cast<bench::State>(v.state));
  m->set_level(v.level);
  m->set_experience(v.experience);
  // mutable_position and mutable_health create the nested messages, so both are always present in
  // the encoding.
  bench::Vector3* position = m->mutable_position();
  position->set_x(v.x);
  position->set_y(v.y);
  position->set_z(v.z);
  bench::Health* health = m->mutable_health();
  health->set_current(v.current);
  health->set_max(v.max);
  health->set_regen(v.regen);
  health->set_dead(v.dead != 0);
}

std::uint64_t ReadProtobuf(const bench::ComponentUpdate& m) {
  // Every field is added into one unsigned sum so that no read can be dropped. Signed values wrap
  // modulo 2^64, and floats contribute their bit patterns through bit_cast instead of converted
  // values.
  std::uint64_t sum = 0;
  sum += m.entity_id() + m.component_id() + m.sequence() + m.flags() + m.team() + m.score();
  sum += m.delta() + m.checksum() + m.timestamp() + m.offset() + m.big_offset();
  sum += std::bit_cast<std::uint32_t>(m.speed()) + std::bit_cast<std::uint32_t>(m.heading());
  sum += std::bit_cast<std::uint64_t>(m.altitude()) + std::bit_cast<std::uint64_t>(m.mass());
  sum += m.visible() + m.active() + m.state() + m.level() + m.experience();
  const bench::Vector3& position = m.position();
  sum += std::bit_cast<std::uint64_t>(position.x()) + std::bit_cast<std::uint64_t>(position.y()) +
         std::bit_cast<std::uint64_t>(position.z());
  const bench::Health& health = m.health();
  sum += health.current() + health.max() + std::bit_cast<std::uint32_t>(health.regen()) +
         health.dead();
  return sum;
}

// ---------------------------------------------------------------------------
// Schema object side

void FillOurs(Schema_Object* o, const UpdateValues& v) {
  // Each Schema call is chosen to match the protobuf type of its field (Sint for zigzag, Fixed and
  // Sfixed for fixed width). WireBytes aborts if the two builders write different bytes.
  Schema_AddInt64(o, kEntityId, v.entity_id);
  Schema_AddUint32(o, kComponentId, v.component_id);
  Schema_AddUint64(o, kSequence, v.sequence);
  Schema_AddUint32(o, kFlags, v.flags);
  Schema_AddInt32(o, kTeam, v.team);
  Schema_AddSint32(o, kScore, v.score);
  Schema_AddSint64(o, kDelta, v.delta);
  Schema_AddFixed32(o, kChecksum, v.checksum);
  Schema_AddFixed64(o, kTimestamp, v.timestamp);
  Schema_AddSfixed32(o, kOffset, v.offset);
  Schema_AddSfixed64(o, kBigOffset, v.big_offset);
  Schema_AddFloat(o, kSpeed, v.speed);
  Schema_AddFloat(o, kHeading, v.heading);
  Schema_AddDouble(o, kAltitude, v.altitude);
  Schema_AddDouble(o, kMass, v.mass);
  Schema_AddBool(o, kVisible, v.visible);
  Schema_AddBool(o, kActive, v.active);
  Schema_AddEnum(o, kState, v.state);
  Schema_AddUint32(o, kLevel, v.level);
  Schema_AddInt64(o, kExperience, v.experience);
  // The nested objects use ids 1 to 3 and 1 to 4. These must line up with the fields of
  // bench::Vector3 and bench::Health for the encodings to agree.
  Schema_Object* position = Schema_AddObject(o, kPosition);
  Schema_AddDouble(position, 1, v.x);
  Schema_AddDouble(position, 2, v.y);
  Schema_AddDouble(position, 3, v.z);
  Schema_Object* health = Schema_AddObject(o, kHealth);
  Schema_AddInt32(health, 1, v.current);
  Schema_AddInt32(health, 2, v.max);
  Schema_AddFloat(health, 3, v.regen);
  Schema_AddBool(health, 4, v.dead);
}

std::uint64_t ReadOurs(Schema_Object* o) {
  // Reads the same fields as ReadProtobuf and folds them the same way, so both sides do matching
  // work for each message.
  std::uint64_t sum = 0;
  sum += Schema_GetInt64(o, kEntityId) + Schema_GetUint32(o, kComponentId) +
         Schema_GetUint64(o, kSequence) + Schema_GetUint32(o, kFlags) + Schema_GetInt32(o, kTeam) +
         Schema_GetSint32(o, kScore);
  sum += Schema_GetSint64(o, kDelta) + Schema_GetFixed32(o, kChecksum) +
         Schema_GetFixed64(o, kTimestamp) + Schema_GetSfixed32(o, kOffset) +
         Schema_GetSfixed64(o, kBigOffset);
  sum += std::bit_cast<std::uint32_t>(Schema_GetFloat(o, kSpeed)) +
         std::bit_cast<std::uint32_t>(Schema_GetFloat(o, kHeading));
  sum += std::bit_cast<std::uint64_t>(Schema_GetDouble(o, kAltitude)) +
         std::bit_cast<std::uint64_t>(Schema_GetDouble(o, kMass));
  sum += Schema_GetBool(o, kVisible) + Schema_GetBool(o, kActive) + Schema_GetEnum(o, kState) +
         Schema_GetUint32(o, kLevel) + Schema_GetInt64(o, kExperience);
  // The nested objects are fetched here, so their decoding falls inside the parse rows.
  Schema_Object* position = Schema_GetObject(o, kPosition);
  sum += std::bit_cast<std::uint64_t>(Schema_GetDouble(position, 1)) +
         std::bit_cast<std::uint64_t>(Schema_GetDouble(position, 2)) +
         std::bit_cast<std::uint64_t>(Schema_GetDouble(position, 3));
  Schema_Object* health = Schema_GetObject(o, kHealth);
  sum += Schema_GetInt32(health, 1) + Schema_GetInt32(health, 2) +
         std::bit_cast<std::uint32_t>(Schema_GetFloat(health, 3)) + Schema_GetBool(health, 4);
  return sum;
}

// ---------------------------------------------------------------------------
// The messages, built by each side

const std::uint8_t* PayloadData() {
  // Filled once, on the first call. Byte i is i * 31 + 7 truncated to 8 bits; for example, i = 9
  // gives 286, which is stored as 30.
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(kPayloadSize);
    for (std::uint32_t i = 0; i < kPayloadSize; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
  }();
  return data.data();
}

enum class Message { kUpdate, kBatch, kPayload };

// The message is created on the given arena, which owns it. out points at it as a MessageLite so
// that callers can serialize it without knowing its type.
void BuildProtobuf(google::protobuf::Arena* arena, Message message,
                   google::protobuf::MessageLite** out) {
  switch (message) {
    case Message::kUpdate: {
      auto* m = google::protobuf::Arena::CreateMessage<bench::ComponentUpdate>(arena);
      FillProtobuf(m, UpdateValues(0));
      *out = m;
      return;
    }
    case Message::kBatch: {
      auto* m = google::protobuf::Arena::CreateMessage<bench::Batch>(arena);
      // add_updates appends a new nested update for each index, so the batch is one repeated field
      // of 100 messages.
      for (int i = 0; i < kBatchSize; ++i) FillProtobuf(m->add_updates(), UpdateValues(i));
      *out = m;
      return;
    }
    case Message::kPayload: {
      auto* m = google::protobuf::Arena::CreateMessage<bench::Payload>(arena);
      // These two values match the ones BuildOurs writes for fields 1 and 2.
      m->set_entity_id(9000000001);
      m->set_component_id(1003);
      m->set_data(PayloadData(), kPayloadSize);
      *out = m;
      return;
    }
  }
}

// root comes from the caller's arena. A batch is written as field 1 repeated, with one new object
// added for each update.
void BuildOurs(Schema_Object* root, Message message) {
  switch (message) {
    case Message::kUpdate:
      FillOurs(root, UpdateValues(0));
      return;
    case Message::kBatch:
      for (int i = 0; i < kBatchSize; ++i) FillOurs(Schema_AddObject(root, 1), UpdateValues(i));
      return;
    case Message::kPayload:
      Schema_AddInt64(root, 1, 9000000001);
      Schema_AddUint32(root, 2, 1003);
      {
        // Copied in once, as protobuf's setter copies it into its string.
        std::uint8_t* copy = Schema_AllocateBuffer(root, kPayloadSize);
        // The caller's own buffer goes into the arena buffer, and Schema_AddBytes then points
        // field 3 at that copy.
        std::memcpy(copy, PayloadData(), kPayloadSize);
        Schema_AddBytes(root, 3, copy, kPayloadSize);
      }
      return;
  }
}

std::uint64_t ReadAllProtobuf(const google::protobuf::MessageLite& base, Message message) {
  // The static_cast must match the message kind that built or parsed base; the parse row makes the
  // pair with NewProtobuf for the same kind.
  switch (message) {
    case Message::kUpdate:
      return ReadProtobuf(static_cast<const bench::ComponentUpdate&>(base));
    case Message::kBatch: {
      std::uint64_t sum = 0;
      for (const auto& update : static_cast<const bench::Batch&>(base).updates())
        sum += ReadProtobuf(update);
      return sum;
    }
    case Message::kPayload: {
      const auto& m = static_cast<const bench::Payload&>(base);
      // The size and the last byte are read, so the copied string is actually touched.
      return m.entity_id() + m.component_id() + m.data().size() +
             static_cast<std::uint8_t>(m.data()[kPayloadSize - 1]);
    }
  }
  // Reached only for a value outside the three enumerators.
  return 0;
}

std::uint64_t ReadAllOurs(Schema_Object* root, Message message) {
  switch (message) {
    case Message::kUpdate:
      return ReadOurs(root);
    case Message::kBatch: {
      std::uint64_t sum = 0;
      // The count of field 1 bounds the index, so each nested update is visited exactly once.
      const std::uint32_t n = Schema_GetObjectCount(root, 1);
      for (std::uint32_t i = 0; i < n; ++i) sum += ReadOurs(Schema_IndexObject(root, 1, i));
      return sum;
    }
    case Message::kPayload: {
      // Copied out once, as protobuf's parse copies it into its string.
      static std::uint8_t copy[kPayloadSize];
      const std::uint32_t length = Schema_GetBytesLength(root, 3);
      std::memcpy(copy, Schema_GetBytes(root, 3), length);
      benchmark::DoNotOptimize(copy);
      return Schema_GetInt64(root, 1) + Schema_GetUint32(root, 2) + length + copy[length - 1];
    }
  }
  return 0;
}

google::protobuf::MessageLite* NewProtobuf(google::protobuf::Arena* arena, Message message) {
  // Returns an empty message of the matching type, allocated on the arena, for the parse rows to
  // fill.
  switch (message) {
    case Message::kUpdate:
      return google::protobuf::Arena::CreateMessage<bench::ComponentUpdate>(arena);
    case Message::kBatch:
      return google::protobuf::Arena::CreateMessage<bench::Batch>(arena);
    case Message::kPayload:
      return google::protobuf::Arena::CreateMessage<bench::Payload>(arena);
  }
  return nullptr;
}

// The wire bytes both sides parse: protobuf's encoding, which ours must
// equal byte for byte.
const std::string& WireBytes(Message message) {
  // One cached encoding per message kind, indexed by the enum value and filled on first request.
  // Later calls return the same string.
  static std::string bytes[3];
  std::string& cached = bytes[static_cast<int>(message)];
  if (cached.empty()) {
    google::protobuf::Arena arena;
    google::protobuf::MessageLite* m = nullptr;
    // The reference bytes come from protobuf. Ours is then built into its own arena and serialized
    // for comparison.
    BuildProtobuf(&arena, message, &m);
    cached = m->SerializeAsString();
    PbioArenaPtr ours = PbioMakeArena();
    Schema_Object* root = Arena::RootObject(ours.get());
    BuildOurs(root, message);
    // The buffer is sized exactly from Schema_GetWriteBufferLength before serializing.
    std::string mine(Schema_GetWriteBufferLength(root), '\0');
    Schema_SerializeToBuffer(root, reinterpret_cast<std::uint8_t*>(mine.data()),
                             static_cast<std::uint32_t>(mine.size()));
    if (mine != cached) {
      std::fprintf(stderr, "the two encodings differ\n");
      std::abort();
    }
  }
  return cached;
}

// ---------------------------------------------------------------------------
// The rows

// Under callgrind (--instr-atstart=no) only the timed loops are counted; the
// iterations each run made are printed so that counts divide into a figure
// per iteration.
void NoteInstrumented(const benchmark::State& state) {
  if (RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented iterations: %lld\n",
                 static_cast<long long>(state.iterations()));
  }
}

void ParseOurs(benchmark::State& state, Message message) {
  // The bytes are fetched and checked before the timed loop, so the comparison against protobuf is
  // never measured.
  const std::string& bytes = WireBytes(message);
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    // A new arena is created and destroyed on each iteration, so allocating and freeing count
    // toward the parse cost.
    PbioArena* arena = PbioCreateArena();
    Schema_Object* root = Arena::RootObject(arena);
    Schema_MergeFromBuffer(root, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           static_cast<std::uint32_t>(bytes.size()));
    benchmark::DoNotOptimize(ReadAllOurs(root, message));
    benchmark::ClobberMemory();
    PbioDestroyArena(arena);
  }
  WORKER_BENCH_INSTRUMENT(false);
  NoteInstrumented(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void ParseProtobuf(benchmark::State& state, Message message) {
  const std::string& bytes = WireBytes(message);
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    // The arena lives in the loop body, so it and the message are freed at the end of every
    // iteration.
    google::protobuf::Arena arena;
    google::protobuf::MessageLite* m = NewProtobuf(&arena, message);
    m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ReadAllProtobuf(*m, message));
    benchmark::ClobberMemory();
  }
  WORKER_BENCH_INSTRUMENT(false);
  NoteInstrumented(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BuildAndSerializeOurs(benchmark::State& state, Message message) {
  // The output buffer is sized to the checked encoding, which ours writes to exactly, since
  // WireBytes aborts when the lengths or bytes differ.
  std::vector<std::uint8_t> buffer(WireBytes(message).size());
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    PbioArena* arena = PbioCreateArena();
    Schema_Object* root = Arena::RootObject(arena);
    BuildOurs(root, message);
    const std::uint32_t length = Schema_GetWriteBufferLength(root);
    Schema_SerializeToBuffer(root, buffer.data(), length);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    PbioDestroyArena(arena);
  }
  WORKER_BENCH_INSTRUMENT(false);
  NoteInstrumented(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}

void BuildAndSerializeProtobuf(benchmark::State& state, Message message) {
  std::vector<std::uint8_t> buffer(WireBytes(message).size());
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    google::protobuf::MessageLite* m = nullptr;
    BuildProtobuf(&arena, message, &m);
    // SerializeWithCachedSizesToArray relies on the sizes that ByteSizeLong computes and caches,
    // so it must come first.
    m->ByteSizeLong();
    m->SerializeWithCachedSizesToArray(buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  WORKER_BENCH_INSTRUMENT(false);
  NoteInstrumented(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}

// A peer may send fields out of id order: 1 MB of tagged (not packed)
// values, field 100 first and then field 1, or the same fields in id order.
std::string LargeMessage(bool out_of_order) {
  // Each half is 512 KiB. A field 100 entry takes 3 bytes, so high stops at 174763 entries (524289
  // bytes); a field 1 entry takes 2 bytes, so low stops at 262144 entries (exactly 524288 bytes).
  constexpr std::size_t kHalf = std::size_t{1} << 19;
  std::string high;
  std::string low;
  for (std::uint32_t i = 0; high.size() < kHalf; ++i) {
    // i & 0x7F keeps every value within 0 to 127, so each value fits one varint byte.
    high += {static_cast<char>(0xA0), 0x06, static_cast<char>(i & 0x7F)};  // field 100
  }
  for (std::uint32_t i = 0; low.size() < kHalf; ++i) {
    low += {0x08, static_cast<char>(i & 0x7F)};  // field 1
  }
  return out_of_order ? high + low : low + high;
}

// Reads every value of both fields: their counts, then each field's values
// copied out into one array and summed.
std::uint64_t ReadLargeOurs(Schema_Object* root, std::vector<std::int32_t>& values) {
  // values is sized from each field's count and filled by one list call, then summed. Field 1 is
  // read before field 100 in either message order.
  std::uint64_t sum = 0;
  for (const std::uint32_t field : {1u, 100u}) {
    values.resize(Schema_GetInt32Count(root, field));
    Schema_GetInt32List(root, field, values.data());
    // Adding 1 means zero values still change the sum, and the uint32 cast avoids sign extension.
    for (const std::int32_t v : values) sum += static_cast<std::uint32_t>(v) + 1;
  }
  return sum;
}

// Reads every value of both repeated fields (arrays in the arena), summed in
// place.
std::uint64_t ReadLargeProtobuf(const bench::Repeated& m) {
  // Both repeated fields are summed with the same plus-one rule as ReadLargeOurs, so the two sums
  // agree when the values agree.
  std::uint64_t sum = 0;
  for (const std::int32_t v : m.low()) sum += static_cast<std::uint32_t>(v) + 1;
  for (const std::int32_t v : m.high()) sum += static_cast<std::uint32_t>(v) + 1;
  return sum;
}

// The 1 MB message, which both sides must read alike (the same values, so the
// same work).
const std::string& LargeBytes(bool out_of_order) {
  static std::string bytes[2];
  std::string& cached = bytes[out_of_order ? 1 : 0];
  // On first use for each order, both decoders parse the bytes and their sums are compared before
  // any timing. A failed parse on either side, or a mismatch, aborts the run.
  if (cached.empty()) {
    cached = LargeMessage(out_of_order);
    PbioArenaPtr ours = PbioMakeArena();
    Schema_Object* root = Arena::RootObject(ours.get());
    std::vector<std::int32_t> values;
    const bool decoded =
        Schema_MergeFromBuffer(root, reinterpret_cast<const std::uint8_t*>(cached.data()),
                               static_cast<std::uint32_t>(cached.size()));
    google::protobuf::Arena arena;
    auto* m = google::protobuf::Arena::CreateMessage<bench::Repeated>(&arena);
    const bool parsed = m->ParseFromArray(cached.data(), static_cast<int>(cached.size()));
    if (!decoded || !parsed || ReadLargeOurs(root, values) != ReadLargeProtobuf(*m)) {
      std::fprintf(stderr, "the two sides read the 1 MB message differently\n");
      std::abort();
    }
  }
  return cached;
}

void ParseLargeOurs(benchmark::State& state, bool out_of_order) {
  const std::string& bytes = LargeBytes(out_of_order);
  // The values vector lives outside the loop, so after the first iteration its storage is reused
  // and not reallocated.
  std::vector<std::int32_t> values;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    PbioArena* arena = PbioCreateArena();
    Schema_Object* root = Arena::RootObject(arena);
    Schema_MergeFromBuffer(root, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           static_cast<std::uint32_t>(bytes.size()));
    benchmark::DoNotOptimize(ReadLargeOurs(root, values));
    PbioDestroyArena(arena);
  }
  WORKER_BENCH_INSTRUMENT(false);
  NoteInstrumented(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Mirrors ParseLargeOurs with a stack arena freed on each iteration; protobuf's repeated fields
// are summed in place, with no copy out.
void ParseLargeProtobuf(benchmark::State& state, bool out_of_order) {
  const std::string& bytes = LargeBytes(out_of_order);
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* m = google::protobuf::Arena::CreateMessage<bench::Repeated>(&arena);
    m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ReadLargeProtobuf(*m));
  }
  WORKER_BENCH_INSTRUMENT(false);
  NoteInstrumented(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Registered before main runs: "<message>_<work>/<side>", the peer being
// libprotobuf with an arena. Parsing is measured with every field read
// (ours decodes nested objects only when they are read), and the payload
// rows make both sides copy the bytes the same number of times.
const bool kRegistered = [] {
  // Blocks of up to 32 MiB come from the heap and freed memory stays mapped,
  // for both sides alike. Otherwise the C library moves its threshold for
  // mapping blocks of their own as large blocks are freed, so that whether a
  // side's megabyte-sized blocks fault in fresh pages on every iteration
  // depended on what ran before it.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Trimming waits until 256 MiB are free at the top of the heap, far beyond what the 1 MB rows
  // release.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Each message kind gets four rows: parse and build, each for ours and for the peer.
  const std::pair<const char*, Message> messages[] = {{"update", Message::kUpdate},
                                                      {"batch100", Message::kBatch},
                                                      {"payload1k", Message::kPayload}};
  for (const auto& [name, message] : messages) {
    // A plain copy of the binding, which the lambdas below capture by value.
    const Message m = message;
    const bool payload = m == Message::kPayload;
    // Payload rows carry the copy count in their names: one copy when parsing and two when
    // building.
    const std::string parse =
        std::string(name) + (payload ? "_parse_read_all_one_copy" : "_parse_read_all");
    const std::string build =
        std::string(name) + (payload ? "_build_serialize_two_copies" : "_build_serialize");
    benchmark::RegisterBenchmark((parse + "/ours").c_str(),
                                 [m](benchmark::State& s) { ParseOurs(s, m); });
    benchmark::RegisterBenchmark((parse + "/peer").c_str(),
                                 [m](benchmark::State& s) { ParseProtobuf(s, m); });
    benchmark::RegisterBenchmark((build + "/ours").c_str(),
                                 [m](benchmark::State& s) { BuildAndSerializeOurs(s, m); });
    benchmark::RegisterBenchmark((build + "/peer").c_str(),
                                 [m](benchmark::State& s) { BuildAndSerializeProtobuf(s, m); });
  }
  // The same 1 MB decoded and every value read, fields in and out of id
  // order.
  for (const bool out_of_order : {false, true}) {
    const std::string name = out_of_order ? "parse_1mb_out_of_order" : "parse_1mb_in_order";
    benchmark::RegisterBenchmark((name + "/ours").c_str(), [out_of_order](benchmark::State& s) {
      ParseLargeOurs(s, out_of_order);
    });
    benchmark::RegisterBenchmark((name + "/peer").c_str(), [out_of_order](benchmark::State& s) {
      ParseLargeProtobuf(s, out_of_order);
    });
  }
  // The value is unused; the initializer exists so that registration runs during static
  // initialization, before main.
  return true;
}();

}  // namespace
