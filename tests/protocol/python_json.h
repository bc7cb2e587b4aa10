#pragma once
// Asks python's json module to re-serialise JSON texts (one per line) with
// sorted keys, compact separators and ASCII-only output, and reports every
// line it writes differently as "line -> python's text". Empty when all agree.

#include <gtest/gtest.h>

#include <string>

#include "support/python_peer.h"

inline std::string LinesPythonWritesDifferently(const std::string& lines) {
  const PythonResult result = RunPython(R"(
import json, sys
for line in sys.stdin.read().splitlines():
    again = json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), ensure_ascii=True)
    if again != line:
        print(line + " -> " + again)
)",
                                        lines);
  EXPECT_EQ(result.exit_code, 0);
  return result.output;
}
