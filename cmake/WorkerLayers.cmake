# Each source folder is one layer: a static library of position-independent
# code that the shared library takes whole and that the tests link directly.
# A layer lists the layers below it in DEPENDS; a folder includes only what is
# below it.
set_property(GLOBAL PROPERTY WORKER_LAYERS "")

function(worker_add_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LIBRARIES" ${ARGN})
  add_library(wsdk_${name} STATIC ${ARG_SOURCES})
  target_include_directories(wsdk_${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(wsdk_${name} PUBLIC WORKER_SDK_BUILDING=1)
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(wsdk_${name} PUBLIC wsdk_${dep})
  endforeach()
  target_link_libraries(wsdk_${name} PUBLIC ${ARG_LIBRARIES} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY WORKER_LAYERS wsdk_${name})
endfunction()

# An executable linked against the listed layers (names without the wsdk_
# prefix) and any further libraries. Tests, benchmarks and fuzz targets are
# all made this way.
function(worker_add_layered_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LAYERS;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  list(TRANSFORM ARG_LAYERS PREPEND wsdk_ OUTPUT_VARIABLE layers)
  target_link_libraries(${name} PRIVATE ${layers} ${ARG_LIBRARIES})
endfunction()

# worker_add_test(name SOURCES ... LAYERS ... [LABELS ...] [LIBRARIES ...])
# One GoogleTest executable, registered as one CTest test.
function(worker_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LAYERS;LABELS;LIBRARIES" ${ARGN})
  worker_add_layered_executable(${name} SOURCES ${ARG_SOURCES} LAYERS ${ARG_LAYERS}
    LIBRARIES worker_test_support GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBRARIES})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "WORKER_SOURCE_DIR=${PROJECT_SOURCE_DIR};WORKER_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if("threaded" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY WORKER_THREADED_TESTS ${name})
  endif()
endfunction()
