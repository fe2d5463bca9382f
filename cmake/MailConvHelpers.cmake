# mailconv_add_tests(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest executable for a library's *_test.cpp files and registers every test with CTest,
# labelled with the executable's name (ctest -L <name> runs them alone).
function(mailconv_add_tests name)
  if(NOT MAILCONV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
