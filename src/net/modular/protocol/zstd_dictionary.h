#pragma once
// Trained zstd dictionaries and their training.
//
// A ZstdDictionary owns its bytes and the compression and decompression
// dictionaries built by reference to them; it is immutable once built and is
// shared between threads through a std::shared_ptr made with the allocator
// hook. Training is a pure function of its inputs and may run on any thread.

#include <cstdint>
#include <span>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"

typedef struct ZSTD_CDict_s ZSTD_CDict;
typedef struct ZSTD_DDict_s ZSTD_DDict;

namespace compression {

class ZstdDictionary {
 public:
  ZstdDictionary(std::uint32_t dictionary_id, std::int32_t compression_level,
                 usl::small_devector<unsigned char, 0> bytes);
  ZstdDictionary(ZstdDictionary&&) noexcept;
  ZstdDictionary& operator=(ZstdDictionary&&) noexcept;
  ~ZstdDictionary();

  std::uint32_t id() const;
  std::int32_t compression_level() const;
  std::span<const unsigned char> bytes() const;
  const ZSTD_CDict* compression_dictionary() const;
  const ZSTD_DDict* decompression_dictionary() const;

 private:
  struct Record;
  usl::UniquePtr<Record> record_;
};

struct ZstdTrainingParameters {
  std::uint32_t dictionary_id = 0;  // 0 is reserved for untrained compression
  std::int32_t compression_level = 0;
  std::uint64_t dictionary_capacity = 0;  // bytes
};

// Trains a dictionary of at most dictionary_capacity bytes from the samples,
// which lie back to back in `samples` with the given lengths. Errors:
// "dictionary ID 0 is reserved for untrained compression", "the compression
// level must be between <min> and <max> inclusive", and "error training
// dictionary, " with zstd's error name.
Result<ZstdDictionary> TrainZstdDictionary(const ZstdTrainingParameters& parameters,
                                           std::span<const unsigned char> samples,
                                           std::span<const std::uint64_t> sample_sizes);

}  // namespace compression
