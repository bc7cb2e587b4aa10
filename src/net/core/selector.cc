/*
 * Turns an array of selector entries into one poll() descriptor list and waits on it.
 * FillSelectSets rebuilds the list from the entries. It merges repeated handles, enforces the
 * per-set capacity and records for each entry where its socket and wake-up signal sit.
 * WaitForReadiness polls that list and maps each descriptor's revents back onto the entries'
 * result flags. A SocketSelector keeps the entries span and the built list in its State across
 * waits, so Refresh must run after the entries change; the free Select builds and waits in one
 * call. PollFor and ReadinessFlags are also used by the accept and connect waits in socket.cc.
 */
#include "net/core/selector.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <unordered_map>

#include "foundation/small_devector.h"
#include "net/core/socket.h"

namespace shunt::netcore {
namespace {

// Marks a slot with no descriptor. Find also returns it for a handle not yet in the list.
constexpr std::uint32_t kNoDescriptor = std::numeric_limits<std::uint32_t>::max();

// Set membership of one descriptor.
constexpr std::uint8_t kReadSet = 1;
constexpr std::uint8_t kWriteSet = 2;
// The error set has no poll event of its own; it only counts toward its capacity, because poll
// reports POLLERR whatever events ask for.
constexpr std::uint8_t kErrorSet = 4;

// Where an entry's socket and (for a TCP socket wanted for reading) its
// wake-up signal sit in the descriptor list.
struct EntrySlots {
  std::uint32_t socket = kNoDescriptor;
  std::uint32_t wake_up = kNoDescriptor;
};

// The three sets as one poll list of distinct descriptors: events carry the
// read and write sets; every socket is in the error set, which poll always
// watches.
template <std::size_t N>
struct PollSets {
  // descriptors and membership run in parallel, one element per distinct handle.
  usl::small_devector<pollfd, N> descriptors;
  usl::small_devector<std::uint8_t, N> membership;
  // slots runs parallel to the entries, skipped ones included, so slots[i] always describes
  // entries[i].
  usl::small_devector<EntrySlots, N> slots;  // one per entry
  // Stays true when no entry names a socket; WaitForReadiness then sleeps instead of polling.
  bool empty = true;
};

// Finds descriptors already in the list: by scanning while the list is
// short, through a map once it is not.
class DescriptorIndex {
 public:
  // Scans linearly while no map exists. Example: the list holds 16 descriptors and a 17th handle
  // is looked for. The scan misses, all 16 go into the map, and kNoDescriptor comes back. Added
  // then maps the new handle to index 16, and later lookups use the map only.
  template <class Descriptors>
  std::uint32_t Find(const Descriptors& descriptors, int handle) {
    if (map_.empty()) {
      for (std::size_t i = 0; i < descriptors.size(); ++i) {
        if (descriptors[i].fd == handle) return static_cast<std::uint32_t>(i);
      }
      if (descriptors.size() < kScanLimit) return kNoDescriptor;
      for (std::size_t i = 0; i < descriptors.size(); ++i) {
        map_.emplace(descriptors[i].fd, static_cast<std::uint32_t>(i));
      }
      return kNoDescriptor;
    }
    const auto found = map_.find(handle);
    return found == map_.end() ? kNoDescriptor : found->second;
  }
  // While still scanning there is nothing to record: the next scan sees the new descriptor in the
  // list itself.
  void Added(int handle, std::uint32_t index) {
    if (!map_.empty()) map_.emplace(handle, index);
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  std::unordered_map<int, std::uint32_t, std::hash<int>, std::equal_to<int>,
                     usl::allocator<std::pair<const int, std::uint32_t>>>
      map_;
};

NetError TooManySockets() {
  return NetError(ErrorCode::INVALID, "too many sockets for one socket selector");
}

// Clears and rebuilds all three sets from the entries. An error returns at once, and the sets then
// hold only what was added before it.
template <std::size_t N>
NetResult<> FillSelectSets(std::span<SelectorEntry> entries, PollSets<N>& sets) {
  sets.descriptors.clear();
  sets.membership.clear();
  sets.slots.clear();
  sets.empty = true;
  // Handles counted in the read, write and error set, in that order.
  std::size_t counts[3] = {0, 0, 0};
  // Every TCP socket wanted for reading brings its own wake-up signal; the
  // signals count as one handle of the read set, so that they do not halve
  // the sockets a set holds.
  bool wake_up_counted = false;
  DescriptorIndex index;

  // Returns the handle's index in the list, appending it first if it is new. The set's count grows
  // only the first time the handle joins that set.
  auto add = [&](int handle, std::uint8_t set, bool wake_up = false) -> NetResult<std::uint32_t> {
    std::uint32_t at = index.Find(sets.descriptors, handle);
    if (at == kNoDescriptor) {
      at = static_cast<std::uint32_t>(sets.descriptors.size());
      sets.descriptors.push_back(pollfd{handle, 0, 0});
      sets.membership.push_back(0);
      index.Added(handle, at);
    }
    if (!(sets.membership[at] & set)) {
      std::size_t& count = counts[set == kReadSet ? 0 : set == kWriteSet ? 1 : 2];
      // Only the first wake-up signal is counted. Example: 1023 TCP entries wanting Readable fill
      // the read set with 1 (signals) + 1023 (sockets) = 1024. A 1024th such entry then fails with
      // TooManySockets.
      if (!wake_up || !wake_up_counted) {
        if (count == kSelectorSetCapacity) return TooManySockets();
        ++count;
        wake_up_counted |= wake_up;
      }
      sets.membership[at] |= set;
      if (set == kReadSet) sets.descriptors[at].events |= POLLIN;
      if (set == kWriteSet) sets.descriptors[at].events |= POLLOUT;
    }
    return at;
  };

  sets.slots.reserve(entries.size());
  for (const SelectorEntry& entry : entries) {
    EntrySlots slots;
    if (entry.tcp_socket == nullptr && entry.udp_socket == nullptr) {
      // A skipped entry still gets a slot, so the slot indices keep matching the entries.
      sets.slots.push_back(slots);
      continue;
    }
    if (entry.tcp_socket != nullptr && entry.udp_socket != nullptr) {
      return NetError(ErrorCode::INVALID, "invalid socket selector");
    }
    const int handle = entry.tcp_socket != nullptr ? entry.tcp_socket->NativeHandle()
                                                   : entry.udp_socket->NativeHandle();
    if (entry.wanted & SelectFlag::Readable) {
      if (entry.tcp_socket != nullptr) {
        NetResult<std::uint32_t> wake_up =
            add(entry.tcp_socket->WakeUpSignal().NativeHandle(), kReadSet, true);
        if (!wake_up) return std::move(wake_up).Error();
        slots.wake_up = wake_up.Value();
      }
      if (NetResult<std::uint32_t> read = add(handle, kReadSet); !read) {
        return std::move(read).Error();
      }
    }
    if (entry.wanted & SelectFlag::Writable) {
      if (NetResult<std::uint32_t> write = add(handle, kWriteSet); !write) {
        return std::move(write).Error();
      }
    }
    // Every socket joins the error set, even with wanted 0. This gives each entry its slots.socket
    // index and counts it toward the error set's capacity of 1024 sockets.
    NetResult<std::uint32_t> socket = add(handle, kErrorSet);
    if (!socket) return std::move(socket).Error();
    slots.socket = socket.Value();
    sets.empty = false;
    sets.slots.push_back(slots);
  }
  return {};
}

// nanosleep writes the time left into remaining, so an interrupted sleep resumes with only the
// rest.
void SleepForMs(std::uint64_t timeout_ms) {
  timespec remaining{static_cast<time_t>(timeout_ms / 1000),
                     static_cast<long>((timeout_ms % 1000) * 1000000)};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

template <std::size_t N>
NetResult<std::size_t> WaitForReadiness(std::span<SelectorEntry> entries, PollSets<N>& sets,
                                        std::uint64_t timeout_ms) {
  if (sets.empty) {
    // A selector without sockets paces its thread like a timer.
    if (timeout_ms > 0) SleepForMs(timeout_ms);
    for (SelectorEntry& entry : entries) entry.result = 0;
    return std::size_t{0};
  }
  // The list is reused across waits, so earlier results are cleared first.
  for (pollfd& descriptor : sets.descriptors) descriptor.revents = 0;
  NetResult<std::size_t> polled =
      detail::PollFor(sets.descriptors.data(), sets.descriptors.size(), timeout_ms);
  if (!polled) return polled;
  for (const pollfd& descriptor : sets.descriptors) {
    // A handle that is not an open descriptor fails the whole wait.
    if (descriptor.revents & POLLNVAL) return MakeSocketError(kWsaNotSocket);
  }
  // Results are reset only after poll succeeded and every handle was valid, so a failed wait
  // leaves the earlier flags in place.
  for (SelectorEntry& entry : entries) entry.result = 0;
  // Zero ready descriptors means the timeout passed; every entry then keeps result 0.
  if (polled.Value() == 0) return std::size_t{0};

  std::size_t flagged = 0;
  for (std::size_t i = 0; i < entries.size() && i < sets.slots.size(); ++i) {
    const EntrySlots& slots = sets.slots[i];
    if (slots.socket == kNoDescriptor) continue;
    SelectorEntry& entry = entries[i];
    std::uint8_t flags = 0;
    // A raised wake-up signal reports Readable | Error (9) even when the socket itself has nothing
    // to read.
    if ((entry.wanted & SelectFlag::Readable) && slots.wake_up != kNoDescriptor &&
        (sets.descriptors[slots.wake_up].revents & POLLIN)) {
      flags |= SelectFlag::Readable | SelectFlag::Error;
    }
    flags |= detail::ReadinessFlags(sets.descriptors[slots.socket].revents, entry.wanted);
    entry.result = flags;
    // Counts entries, not descriptors: two entries naming one ready socket count as 2.
    if (flags != 0) ++flagged;
  }
  return flagged;
}

}  // namespace

// entries is the caller's array and is only referenced; sets keeps the descriptor list between
// waits.
struct SocketSelector::State {
  std::span<SelectorEntry> entries;
  PollSets<0> sets;
};

SocketSelector::SocketSelector(usl::UniquePtr<State> state) noexcept : state_(std::move(state)) {}
SocketSelector::SocketSelector(SocketSelector&&) noexcept = default;
SocketSelector& SocketSelector::operator=(SocketSelector&&) noexcept = default;
SocketSelector::~SocketSelector() = default;

// A failed fill yields no selector, so every selector built here starts with valid sets.
NetResult<SocketSelector> SocketSelector::Create(std::span<SelectorEntry> entries) {
  usl::UniquePtr<State> state = usl::MakeUnique<State>();
  state->entries = entries;
  if (NetResult<> filled = FillSelectSets(entries, state->sets); !filled) {
    return std::move(filled).Error();
  }
  return SocketSelector(std::move(state));
}

NetResult<> SocketSelector::Refresh() { return FillSelectSets(state_->entries, state_->sets); }

// The new array replaces the old one before the rebuild, even when the rebuild then fails.
NetResult<> SocketSelector::Refresh(std::span<SelectorEntry> entries) {
  state_->entries = entries;
  return Refresh();
}

NetResult<std::size_t> SocketSelector::Select(std::uint64_t timeout_ms) {
  return WaitForReadiness(state_->entries, state_->sets, timeout_ms);
}

// Builds fresh sets for this wait only; nothing is kept afterwards.
NetResult<std::size_t> Select(std::span<SelectorEntry> entries, std::uint64_t timeout_ms) {
  PollSets<4> sets;
  if (NetResult<> filled = FillSelectSets(entries, sets); !filled) return std::move(filled).Error();
  return WaitForReadiness(entries, sets, timeout_ms);
}

namespace detail {

// After an interruption the wait resumes with the time left, measured from the first call.
// Example: a 1000 ms wait interrupted at 300 ms polls again for 700 ms. Once the full timeout has
// passed, it polls once with 0.
NetResult<std::size_t> PollFor(pollfd* descriptors, std::size_t count, std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::uint64_t remaining_ms = timeout_ms;
  for (;;) {
    const timespec timeout{static_cast<time_t>(remaining_ms / 1000),
                           static_cast<long>((remaining_ms % 1000) * 1000000)};
    const int ready = ::ppoll(descriptors, count, &timeout, nullptr);
    if (ready >= 0) return static_cast<std::size_t>(ready);
    if (errno != EINTR) return LastSocketError();
    // Interrupted by a signal: wait out the rest.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    const auto elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
    remaining_ms = elapsed_ms >= timeout_ms ? 0 : timeout_ms - elapsed_ms;
  }
}

// Example: revents POLLERR with wanted Readable gives Readable | Error (9). POLLHUP with wanted
// Writable alone gives 0.
std::uint8_t ReadinessFlags(short revents, std::uint8_t wanted) noexcept {
  std::uint8_t flags = 0;
  if ((wanted & SelectFlag::Readable) && (revents & (POLLIN | POLLHUP | POLLERR))) {
    flags |= SelectFlag::Readable;
  }
  if ((wanted & SelectFlag::Writable) && (revents & (POLLOUT | POLLERR))) {
    flags |= SelectFlag::Writable;
  }
  if (revents & POLLERR) flags |= SelectFlag::Error;
  return flags;
}

}  // namespace detail
}  // namespace shunt::netcore
