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

# worker_add_go_program(name DIRECTORY dir): builds the Go program in `dir`
# offline against Debian's Go packages (GOPATH /usr/share/gocode) into
# ${CMAKE_CURRENT_BINARY_DIR}/name, as the custom target `name`. Sets
# `name_FOUND` in the caller's scope to whether go is installed.
function(worker_add_go_program name)
  cmake_parse_arguments(ARG "" "DIRECTORY" "" ${ARGN})
  find_program(GO_EXECUTABLE go)
  if(NOT GO_EXECUTABLE)
    set(${name}_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
      GOCACHE=${PROJECT_BINARY_DIR}/go-cache GOFLAGS= CGO_ENABLED=0
      ${GO_EXECUTABLE} build -o ${output} .
    WORKING_DIRECTORY ${ARG_DIRECTORY}
    DEPENDS ${ARG_DIRECTORY}/main.go
    COMMENT "Building the Go program ${name}")
  add_custom_target(${name} DEPENDS ${output})
  set(${name}_FOUND TRUE PARENT_SCOPE)
endfunction()
