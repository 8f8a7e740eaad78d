find_package(GTest REQUIRED)
include(GoogleTest)

# gridlume_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest program into build/tests/ and registers each of its cases with ctest.
# Tests run from the build directory, like the viewer, so relative shader paths resolve. The
# helpers shared across subsystems (tests/common) are on the include path.
function(gridlume_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gridlume_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# gridlume_add_e2e_test(<name> SOURCES <files...> TIMEOUT <seconds> [LIBS <targets...>]
#                       [DEFINES <definitions...>] [DEPENDS <targets...>])
# A window test program: it runs the real viewer (GRIDLUME_EXECUTABLE) from the build directory
# (GRIDLUME_BUILD_DIR) under a display server it starts itself, one case at a time. Registered with
# label e2e and, where the Khronos validation layer is installed (GRIDLUME_VALIDATION_LAYER_MANIFEST),
# again with label e2e-validation and every viewer under the layer, less the cases that load it
# themselves (GRIDLUME_E2E_ALWAYS_VALIDATED, a gtest filter).
function(gridlume_add_e2e_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;DEFINES;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    GRIDLUME_EXECUTABLE="$<TARGET_FILE:gridlume>" GRIDLUME_BUILD_DIR="${CMAKE_BINARY_DIR}" ${T_DEFINES})
  gridlume_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} gridlume ${T_DEPENDS})
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT ${T_TIMEOUT})
  if(GRIDLUME_VALIDATION_LAYER_MANIFEST)
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60 TEST_PREFIX validation. TEST_FILTER -${GRIDLUME_E2E_ALWAYS_VALIDATED}
      PROPERTIES LABELS e2e-validation RUN_SERIAL TRUE TIMEOUT ${T_TIMEOUT} ENVIRONMENT GRIDLUME_E2E_VALIDATION=1)
  endif()
endfunction()
