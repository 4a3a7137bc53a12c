# The time and labels of a test registration (its T_ arguments) where none are given.
macro(_kalvo_test_defaults)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
endmacro()

include(GoogleTest)

# kalvo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [GUI] [TIMEOUT s] [RESOURCE_LOCK r])
# One executable per subsystem; every gtest case becomes one ctest test carrying the labels.
# GUI tests get a QApplication, the others a QCoreApplication.
function(kalvo_add_test name)
  cmake_parse_arguments(T "GUI" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_GUI)
    target_link_libraries(${name} PRIVATE kalvo_testing_main_gui)
  else()
    target_link_libraries(${name} PRIVATE kalvo_testing_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  _kalvo_test_defaults()
  # gtest_discover_tests cannot carry a list-valued property (it flattens "gui;peer" and shifts
  # every later name and value, losing the lock and the timeout), so the labels and the locks go
  # on in a file ctest reads after the discovered tests.
  set(properties TIMEOUT ${T_TIMEOUT})
  # One X client starting at a time (a burst of parallel connections can be refused by Xvfb);
  # tests that change a shared daemon (the sound server's defaults and devices) run one at a time.
  set(locks)
  if(T_GUI)
    list(APPEND locks x-display)
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND locks ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" RESOURCE_LOCK \"${locks}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# kalvo_add_test_rerun(<name> PREFIX p FILTER gtest-filter ENVIRONMENT VAR=value... [LABELS ...] [TIMEOUT s])
# The tests of kalvo_add_test's <name> that match the filter, once more as ctest tests named
# <p><suite>.<case>, run with the environment given.
function(kalvo_add_test_rerun name)
  cmake_parse_arguments(T "" "PREFIX;FILTER;TIMEOUT" "ENVIRONMENT;LABELS" ${ARGN})
  _kalvo_test_defaults()
  string(MAKE_C_IDENTIFIER "${name}_${T_PREFIX}" list)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX ${T_PREFIX}
    TEST_FILTER ${T_FILTER}
    TEST_LIST ${list}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${list}_TESTS)\n  set_tests_properties(\${${list}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# kalvo_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target, built only with KALVO_FUZZ on clang.
function(kalvo_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KALVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# kalvo_add_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark executable (not a test).
function(kalvo_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KALVO_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS})
endfunction()
