#pragma once
// For fuzz targets whose threads allocate while an input runs, so that
// libFuzzer's per-input leak check would take every input for a leak and
// re-run it with a full heap scan: puts -detect_leaks=0 in front of the
// arguments unless they set -detect_leaks themselves. The leak check at exit
// still runs. Call it from LLVMFuzzerInitialize.

#include <cstring>
#include <vector>

inline int TurnPerInputLeakCheckOff(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0) return 0;
  }
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  static char no_leak_check[] = "-detect_leaks=0";
  arguments.insert(arguments.begin() + 1, no_leak_check);
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}
