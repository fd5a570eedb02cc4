include(GoogleTest)

# orvo_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest program whose cases are registered one by one with ctest.
# Every case carries the given labels (default: unit) so that a slice can
# be run with `ctest -L <label>`.
function(orvo_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  # Every test may use the helpers of the top-level tests/support.
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvo_test_temp_dir GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    TEST_PREFIX "${name}."
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT 120)
  # Labels are set by a script of our own that runs after discovery: a label
  # list would lose its separators on the way through the discovery script.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# orvo_script_test(<name> COMMAND ... [LABELS ...] [TIMEOUT s])
# A test written as a script under tests/ (Python or shell). The script
# receives the build directory in ORVO_BINARY_DIR.
function(orvo_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS integration)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORVO_BINARY_DIR=${PROJECT_BINARY_DIR};ORVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
