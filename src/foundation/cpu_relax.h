#pragma once
// concurrency::CpuRelax: the processor's spin-wait hint, for polling loops
// that wait on another thread. Any thread.

namespace concurrency {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace concurrency
