#pragma once
// A token bucket of the admission rate limits: refilled at a rate per second
// up to a capacity of the rate (at least 1 token), read on the steady clock.
// Used by one thread (the session manager's).

#include <algorithm>
#include <cstdint>

#include "foundation/clock.h"

namespace shunt::datagram {

struct TokenBucket {
  double tokens = 0.0;
  std::int64_t last_refill_ns = 0;

  static double Capacity(double rate) { return rate < 1.0 ? 1.0 : rate; }

  // Credits the time since the last refill (in whole microseconds) and
  // returns true when the bucket then holds less than one token.
  bool Refill(double rate) {
    const auto now = static_cast<std::int64_t>(SteadyNowNs());
    tokens = TokensAt(now, rate);
    last_refill_ns = now;
    return tokens < 1.0;
  }

  // Whether a refill now would fill the bucket; the bucket is left as it is.
  bool WouldBeFull(double rate) const {
    return TokensAt(static_cast<std::int64_t>(SteadyNowNs()), rate) >= Capacity(rate);
  }

 private:
  double TokensAt(std::int64_t now, double rate) const {
    const double elapsed_s = static_cast<double>((now - last_refill_ns) / 1000) / 1000000.0;
    return std::min(tokens + elapsed_s * rate, Capacity(rate));
  }
};

}  // namespace shunt::datagram
