#pragma once
// Readiness waits over sockets. A `SocketSelector` watches the sockets named
// by an array of `SelectorEntry` records that its caller owns and keeps in
// place; each wait writes the result flags of every entry. `Select` is the
// one-shot form for single waits.
//
// An entry that wants `Readable` for a TcpSocket also watches that socket's
// wake-up signal: once the socket has been shut down for receiving, every
// such wait reports the entry as `Readable | Error` (9) at once.
//
// Each of the three sets (read, write, error) holds at most 1024 distinct
// handles; a TCP socket wanted for reading brings its wake-up signal into the
// read set as well, and all wake-up signals together count as one handle
// there. A fill that would go beyond that fails rather than leave sockets
// unwatched. A selector and its entries belong to the one thread that
// waits on them; the entries must not change during a wait. Other threads end
// a wait through TcpSocket::Shutdown or UdpSocket::WakeUp.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/allocator.h"
#include "net/core/error_codes.h"

namespace shunt::netcore {

class TcpSocket;
class UdpSocket;

// Bits of SelectorEntry::wanted and SelectorEntry::result.
struct SelectFlag {
  enum : std::uint8_t {
    Readable = 1,
    Writable = 2,
    HungUp = 4,  // never reported by these selectors
    Error = 8,
  };
};

struct SelectorEntry {
  void* tag = nullptr;  // the caller's; never read or written here
  TcpSocket* tcp_socket = nullptr;
  UdpSocket* udp_socket = nullptr;
  std::uint8_t wanted = 0;  // Readable and/or Writable
  std::uint8_t result = 0;  // written by every wait
};

// The most distinct handles one set holds.
inline constexpr std::size_t kSelectorSetCapacity = 1024;

class SocketSelector {
 public:
  SocketSelector(SocketSelector&&) noexcept;
  SocketSelector& operator=(SocketSelector&&) noexcept;
  ~SocketSelector();

  // Remembers entries and builds the sets. An entry naming neither socket is
  // skipped; one naming both fails with INVALID "invalid socket selector".
  static NetResult<SocketSelector> Create(std::span<SelectorEntry> entries);

  // Builds the sets again after wanted flags or sockets changed in the
  // remembered entries; the second form remembers a new array first.
  NetResult<> Refresh();
  NetResult<> Refresh(std::span<SelectorEntry> entries);

  // Waits at most timeout_ms (0 polls) and returns the number of entries
  // with result flags. Without any socket it sleeps for the timeout and
  // returns 0. A failed wait leaves the result flags as they were.
  NetResult<std::size_t> Select(std::uint64_t timeout_ms);

  struct State;  // defined with the code

 private:
  explicit SocketSelector(usl::UniquePtr<State> state) noexcept;

  usl::UniquePtr<State> state_;
};

// One wait over entries, with the same rules as SocketSelector::Select.
NetResult<std::size_t> Select(std::span<SelectorEntry> entries, std::uint64_t timeout_ms);

namespace detail {

// Waits in poll() for up to timeout_ms, across interruptions; returns the
// number of ready descriptors.
NetResult<std::size_t> PollFor(pollfd* descriptors, std::size_t count,
                               std::uint64_t timeout_ms);

// The select flags that poll's revents give a socket wanted for `wanted`:
// readable on data, end of stream or error; writable on room or error; Error
// on a pending error.
std::uint8_t ReadinessFlags(short revents, std::uint8_t wanted) noexcept;

}  // namespace detail
}  // namespace shunt::netcore
