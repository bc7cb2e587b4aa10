/*
 * Gives a shutdown type its log name; any value outside the three constants gets "unknown".
 */
#include "net/legacy/transport/transport.h"

namespace shunt::transport {

std::string_view ShutdownTypeName(ShutdownType type) noexcept {
  switch (type) {
    case kShutdownSend:
      return "send";
    case kShutdownReceive:
      return "receive";
    case kShutdownBoth:
      return "both";
    default:
      return "unknown";
  }
}

}  // namespace shunt::transport
