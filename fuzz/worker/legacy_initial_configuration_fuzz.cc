// Run: sh scripts/fuzz.sh legacy_initial_configuration_fuzz 300
//
// Feeds each input as the runtime's first message on the legacy stack, the
// way a legacy connect reads it: the legacy connection's own check and diff
// formats first, then, for bytes it lets through, the network layer's reading
// of the worker's configuration. Every text of the configuration is read back
// so that a view pointing outside the input shows.

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/legacy/connection.h"
#include "worker/network_layer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const shunt::legacy::ByteVector bytes(data, data + size);
  const bool accepted_below = static_cast<bool>(shunt::legacy::ParseInitialConfiguration(bytes));
  const NetworkLayer::ConnectResult configuration =
      NetworkLayer::ParseLegacyInitialConfiguration(std::span<const std::uint8_t>(data, size));
  // What the connection accepts holds a configuration update the layer reads.
  if (accepted_below && !configuration) __builtin_trap();
  if (!configuration) return 0;
  std::size_t total = configuration.Value().worker_id.size();
  for (const auto& attribute : configuration.Value().attributes) total += attribute.size();
  for (const auto& [name, value] : configuration.Value().worker_flags) {
    total += name.size() + value.size();
  }
  if (total > size) __builtin_trap();  // every text is a copy of input bytes
  return 0;
}
