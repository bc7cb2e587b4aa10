/*
 * Trains zstd dictionaries and builds the digested compression and decompression forms used by the
 * protocols. The macro exposes zdict's fastCover training call, which sits behind the
 * static-linking section of zdict.h. Each ZstdDictionary holds a heap Record with the id, the
 * level, the raw bytes and two digested dictionaries that point into those bytes. Training checks
 * the id and level, runs fastCover into a buffer of the requested capacity and wraps the trimmed
 * result.
 */
#define ZDICT_STATIC_LINKING_ONLY
#include "net/modular/protocol/zstd_dictionary.h"

#include <zdict.h>

#include <string_view>
#include <type_traits>
#include <vector>

#include "net/modular/protocol/decimal_text.h"
#include "net/modular/protocol/zstd_memory.h"

namespace compression {
// The Record stays at a fixed address so that moves of ZstdDictionary never move the bytes the
// digested dictionaries reference.
struct ZstdDictionary::Record {
  std::uint32_t id;
  std::int32_t compression_level;
  usl::small_devector<unsigned char, 0> bytes;
  ZSTD_CDict* compression = nullptr;
  ZSTD_DDict* decompression = nullptr;

  // The destructor body frees the digested dictionaries before the members are destroyed, so the
  // bytes they reference outlive them.
  ~Record() {
    ZSTD_freeCDict(compression);
    ZSTD_freeDDict(decompression);
  }
};

ZstdDictionary::ZstdDictionary(std::uint32_t dictionary_id, std::int32_t compression_level,
                               usl::small_devector<unsigned char, 0> bytes)
    : record_(usl::MakeUnique<Record>(dictionary_id, compression_level, std::move(bytes))) {
  Record& r = *record_;
  // Source size 0 means unknown, so the parameters depend only on the level and the dictionary
  // size.
  const ZSTD_compressionParameters cparams =
      ZSTD_getCParams(compression_level, 0, r.bytes.size());
  // ZSTD_dlm_byRef makes both dictionaries point into r.bytes without copying them, which is why
  // the bytes must stay in the Record.
  r.decompression = ZSTD_createDDict_advanced(r.bytes.data(), r.bytes.size(), ZSTD_dlm_byRef,
                                              ZSTD_dct_auto, detail::kZstdHookedMemory);
  r.compression = ZSTD_createCDict_advanced(r.bytes.data(), r.bytes.size(), ZSTD_dlm_byRef,
                                            ZSTD_dct_auto, cparams, detail::kZstdHookedMemory);
}

ZstdDictionary::ZstdDictionary(ZstdDictionary&&) noexcept = default;
ZstdDictionary& ZstdDictionary::operator=(ZstdDictionary&&) noexcept = default;
ZstdDictionary::~ZstdDictionary() = default;

std::uint32_t ZstdDictionary::id() const { return record_->id; }
std::int32_t ZstdDictionary::compression_level() const { return record_->compression_level; }
std::span<const unsigned char> ZstdDictionary::bytes() const { return record_->bytes.span(); }
const ZSTD_CDict* ZstdDictionary::compression_dictionary() const { return record_->compression; }
const ZSTD_DDict* ZstdDictionary::decompression_dictionary() const {
  return record_->decompression;
}

Result<ZstdDictionary> TrainZstdDictionary(const ZstdTrainingParameters& parameters,
                                           std::span<const unsigned char> samples,
                                           std::span<const std::uint64_t> sample_sizes) {
  // ID 0 is refused before any training work is done.
  if (parameters.dictionary_id == 0) {
    return ErrorT<>("dictionary ID 0 is reserved for untrained compression");
  }
  const int min_level = ZSTD_minCLevel();
  const int max_level = ZSTD_maxCLevel();
  // The level is checked against the linked zstd's own range, e.g. "the compression level must be
  // between -131072 and 22 inclusive" for one build.
  if (parameters.compression_level > max_level || parameters.compression_level < min_level) {
    usl::string message("the compression level must be between ");
    shunt::protocol::AppendDecimal(message, min_level);
    message.append(" and ");
    shunt::protocol::AppendDecimal(message, max_level);
    message.append(" inclusive");
    return ErrorT<>(std::string_view(message));
  }

  // The dictionary is trained directly into a buffer of the full capacity, which is trimmed to the
  // trained size below.
  usl::small_devector<unsigned char, 0> buffer(parameters.dictionary_capacity);
  ZDICT_fastCover_params_t fast_cover{};
  // This fixes fastCover's dmer size at 8 and its optimiser step count at 4; the other fields stay
  // zero, leaving zstd to choose them.
  fast_cover.d = 8;
  fast_cover.steps = 4;
  fast_cover.zParams.compressionLevel = parameters.compression_level;
  // The id is written into the dictionary, so data compressed with it names this dictionary.
  fast_cover.zParams.dictID = parameters.dictionary_id;

  // zstd takes the sizes as size_t.
  std::vector<std::size_t, usl::allocator<std::size_t>> sizes(sample_sizes.begin(),
                                                               sample_sizes.end());
  // On success the return value is the dictionary's length in bytes, at most buffer.size().
  const std::size_t size = ZDICT_optimizeTrainFromBuffer_fastCover(
      buffer.data(), buffer.size(), samples.data(), sizes.data(),
      static_cast<unsigned>(sizes.size()), &fast_cover);
  if (ZDICT_isError(size)) {
    usl::string message("error training dictionary, ");
    message.append(ZDICT_getErrorName(size));
    return ErrorT<>(std::string_view(message));
  }
  // Shrinks the buffer to the trained length before the bytes are handed to ZstdDictionary.
  buffer.resize(size);
  return ZstdDictionary(parameters.dictionary_id, parameters.compression_level,
                        std::move(buffer));
}

}  // namespace compression
