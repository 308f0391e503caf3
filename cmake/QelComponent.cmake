# qel_component(<target> [ALIAS <alias>] [PUBLIC deps...] [PRIVATE deps...] [TEST_DEPS deps...])
#
# One folder, one library: every .cc below the calling folder is a source,
# except *_test.cc (linked into <target>_tests, one GoogleTest binary),
# *_fuzz.cc, *_bench.cc, main.cc and anything under a tests/ or testdata/
# folder (test programs and fixtures, which the folder's CMakeLists adds
# itself). Headers are included by their path from the repository root for
# qel code and from libs/ for libraries.
function(qel_component target)
  cmake_parse_arguments(ARG "" "ALIAS" "PUBLIC;PRIVATE;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cc$|/main\\.cc$|/tests?/|/testdata/")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")

  if(sources)
    add_library(${target} ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/libs)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE} qel::warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/libs)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
  endif()
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${target})
  endif()

  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main qel::warnings)
    # Tests find their fixtures and helper programs through these.
    target_compile_definitions(${target}_tests PRIVATE
      QEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    # A build of the programs alone (BUILD_TESTING off) defines the tests
    # but doesn't build them.
    if(NOT BUILD_TESTING)
      set_target_properties(${target}_tests PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endfunction()
