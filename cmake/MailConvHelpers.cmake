# mailconv_add_tests(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
# Builds one GoogleTest executable for a library's *_test.cpp files and registers every test with CTest,
# labelled with the executable's name (ctest -L <name> runs them alone). Each test may take TIMEOUT
# seconds (300 unless given).
function(mailconv_add_tests name)
  if(NOT MAILCONV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name})
endfunction()

# mailconv_add_fuzz_target(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
# Builds a fuzz target from sources that define LLVMFuzzerTestOneInput. With MAILCONV_FUZZ on (clang) it is a
# libFuzzer binary; in a normal test build the same sources get a small replay main instead. Either way a CTest
# test `<name>_corpus` runs every file under <dir> through it: the seed corpus, and its `regressions/` folder of
# inputs that once failed.
function(mailconv_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "mailconv_add_fuzz_target(${name}): CORPUS is required")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_CORPUS BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE corpus)
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "mailconv_add_fuzz_target(${name}): no corpus folder ${corpus}")
  endif()

  if(MAILCONV_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # libFuzzer runs every input of the corpus folders and stops.
    set(replay ${name} -runs=0 "${corpus}")
  elseif(MAILCONV_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/FuzzReplayMain.cpp")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set(replay ${name} "${corpus}")
  else()
    return()
  endif()
  if(MAILCONV_BUILD_TESTS)
    add_test(NAME ${name}_corpus COMMAND ${replay})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

# mailconv_use_program_allocator(<target>)
# Links an executable with jemalloc, which then serves every malloc and operator new of the process
# in place of the C library's allocator. An export parses messages on some threads while another
# writes the one before: hundreds of small objects a message, made and freed on threads at once,
# where glibc's arenas spend a tenth of the export's processor time and more. Left out of the
# sanitizer and fuzzer builds, whose own allocators watch every block.
#
# The program names jemalloc and then the C++ and C runtimes before any other library. The dynamic
# loader looks every symbol a library needs up in the loaded objects in that order, and most of the
# thousands it binds at start-up (those of the GNOME and ICU libraries are bound at once, not when
# first called) are the runtimes': named last, as the compiler names them, each lookup first passes
# some twenty libraries that do not define it. Every symbol still binds to the object it bound to
# before (`LD_DEBUG=bindings` lists the same bindings): jemalloc stays ahead of the C library, and
# the runtimes keep their own order. Where the linker can, the executable's relative relocations
# are packed (DT_RELR): the loader reads a few kilobytes for them instead of some two hundred.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" MAILCONV_LINKER_PACKS_RELOCATIONS)
function(mailconv_use_program_allocator target)
  if(MAILCONV_SANITIZE OR MAILCONV_TSAN OR MAILCONV_FUZZ)
    return()
  endif()
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  find_library(MAILCONV_JEMALLOC_LIBRARY NAMES jemalloc HINTS ${JEMALLOC_LIBRARY_DIRS} REQUIRED)
  # Kept even though no symbol of the program's own names it: it takes malloc over from the C
  # library only by being loaded ahead of it.
  target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" "${MAILCONV_JEMALLOC_LIBRARY}"
                      "-l:libstdc++.so.6" "-l:libm.so.6" "-l:libgcc_s.so.1" "-l:libc.so.6" "LINKER:--pop-state")
  if(MAILCONV_LINKER_PACKS_RELOCATIONS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()
