/*
 * Builds the description from the session identifier, as the datagram layer formats it.
 */
#include "net/modular/connection/datagram_transport.h"

#include "net/datagram/session_events.h"

namespace shunt::connection {

usl::string DatagramTransport::Describe() {
  usl::string text = "UDP ";
  text += datagram::SessionIdToString(session_->id);
  return text;
}

}  // namespace shunt::connection
