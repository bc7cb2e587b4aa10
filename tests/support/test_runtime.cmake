# The test runtime, a runtime on loopback that plays a worker's day
# (test_runtime.h), and its program `test_runtime`, always in the build's
# tests/ folder. No GoogleTest here: tests/CMakeLists.txt includes this, and
# so does the top level when only the library and the examples are built
# (the example script runs the example against this runtime).
add_library(worker_test_runtime STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_runtime.cc)
target_include_directories(worker_test_runtime PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(worker_test_runtime PUBLIC wsdk_net_modular_runtime wsdk_net_legacy)
worker_add_layered_executable(test_runtime
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/test_runtime_main.cc
  LAYERS net_modular_runtime
  LIBRARIES worker_test_runtime)
set_target_properties(test_runtime PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
