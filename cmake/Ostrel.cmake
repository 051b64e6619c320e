# Helpers shared by every package's CMakeLists.txt.
#
#   ostrel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#       One static library per package, target "ostrel_<name>". Sources are
#       included as "<package>/<file>.h" from src/. DEPS are linked PUBLIC
#       (the package's headers use them); PRIVATE_DEPS only by its sources.
#   ostrel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#       One GoogleTest executable registered as one ctest test. Unit tests get
#       the label "unit" unless LABELS says otherwise (for example
#       "integration" for tests that start real servers). Every test labelled
#       "unit" is also a dependency of the target "ostrel_unit_tests", which
#       builds just what `ctest -L unit` runs. With OSTREL_UNIT_TESTS off,
#       unit tests are neither built nor registered (scripts/test.sh runs
#       them in the sanitizer build only).
#   ostrel_fuzzer(<name> SOURCES ... [DEPS ...] [CORPUS dir])
#       A libFuzzer target, only built when OSTREL_FUZZ is on (clang).

# Fails the configuration when a source named in a CMakeLists.txt is missing:
# a silently dropped library or test would hide the fault.
function(ostrel_check_sources)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src} AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "ostrel: ${CMAKE_CURRENT_SOURCE_DIR}/${src} is missing")
    endif()
  endforeach()
endfunction()

function(ostrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  ostrel_check_sources(${A_SOURCES})
  add_library(ostrel_${name} STATIC ${A_SOURCES})
  target_include_directories(ostrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ostrel_${name} PUBLIC ${A_DEPS} fmt::fmt Threads::Threads)
  if(A_PRIVATE_DEPS)
    target_link_libraries(ostrel_${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

function(ostrel_test name)
  if(OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  ostrel_check_sources(${A_SOURCES})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if("unit" IN_LIST A_LABELS AND NOT OSTREL_UNIT_TESTS)
    return()
  endif()
  add_executable(test_${name} ${A_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND test_${name})
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY OSTREL_UNIT_TESTS test_${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "OSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};OSTREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(ostrel_fuzzer name)
  if(NOT OSTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
endfunction()

# Adds every immediate subdirectory of DIR that has a CMakeLists.txt, in name
# order, so a new package needs no edit outside its own directory.
function(ostrel_add_subdirectories dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
