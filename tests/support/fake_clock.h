#pragma once
// Settable steady and wall clocks for tests. While a FakeClock lives, the
// library's SteadyNowNs/SteadyNowMs and SystemNow read it instead of the real
// clocks. One at a time per process; the readings themselves are thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>

class FakeClock {
 public:
  explicit FakeClock(std::uint64_t steady_ns = 1'000'000'000'000ull,
                     std::chrono::system_clock::time_point wall = {});
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void AdvanceMs(std::uint64_t ms) { AdvanceNs(ms * 1000000u); }
  void AdvanceNs(std::uint64_t ns);
  void SetSteadyNs(std::uint64_t ns) { steady_ns_.store(ns); }
  void SetWall(std::chrono::system_clock::time_point wall) { wall_ns_.store(wall.time_since_epoch().count()); }

 private:
  static std::uint64_t ReadSteady();
  static std::chrono::system_clock::time_point ReadWall();

  std::atomic<std::uint64_t> steady_ns_;
  std::atomic<std::chrono::system_clock::rep> wall_ns_;
};
