# varnoc_package(NAME DEPS dep... [TEST_DEPS dep...] [PRECOMPILE header...] [NO_PCH])
#
# Declares the static library of the package in the current folder: every .cc
# file that is not a test (_test.cc) or a test helper (_testing.cc) belongs to
# the library; every _test.cc file is compiled into one test binary NAME_test
# that is registered with CTest. Files named *_testing.cc form the library
# NAME_testing, which other packages' tests may link (fake servers, fixtures).
# TEST_LSAN_SUPPRESSIONS names a LeakSanitizer suppression file for the tests
# (for libraries such as GLib that keep allocations until exit).
#
# With VARNOC_PCH (the default) the library shares one precompiled header
# (cmake/pch/library.h: the standard library and nlohmann/json), and the test
# binary and the test helpers share another (cmake/pch/test.h: the same plus
# GoogleTest). A package whose files lean on other heavy headers (GTK, WebKit)
# names them with PRECOMPILE and gets precompiled headers of its own; NO_PCH
# leaves the package's files without any.
#
# The package's files are compiled eight at a time as one unit (a unity
# build), in each of its three targets: most of a file's compile time goes to
# the same headers and templates as its neighbours', so a unit of eight costs
# about as much as two or three files did. Hence no two files of one target
# may define the same name in an anonymous namespace or as a file-local
# static; a clash is a compile error ("redefinition of ...") naming both.
function(varnoc_package NAME)
  cmake_parse_arguments(PKG "NO_PCH" "TEST_LSAN_SUPPRESSIONS" "DEPS;TEST_DEPS;PRECOMPILE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  set(testing_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_testing\\.cc$")
      list(APPEND testing_sources ${src})
    elseif(src MATCHES "_main\\.cc$")
      # helper programs are declared by the package itself
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${NAME} STATIC ${lib_sources})
    target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} PUBLIC ${PKG_DEPS})
    varnoc_precompile(${NAME} library "${PKG_PRECOMPILE}" "${PKG_NO_PCH}")
  else()
    # A package of headers only (or not written yet).
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} INTERFACE ${PKG_DEPS})
  endif()
  if(testing_sources AND (VARNOC_TESTS OR VARNOC_BENCH))
    add_library(${NAME}_testing STATIC ${testing_sources})
    target_link_libraries(${NAME}_testing PUBLIC ${NAME} PkgConfig::HTTPLIB GTest::gtest Threads::Threads)
    varnoc_precompile(${NAME}_testing test "${PKG_PRECOMPILE}" "${PKG_NO_PCH}")
  endif()
  if(VARNOC_TESTS AND test_sources)
    add_executable(${NAME}_test ${test_sources})
    target_link_libraries(${NAME}_test PRIVATE ${NAME} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(TARGET ${NAME}_testing)
      target_link_libraries(${NAME}_test PRIVATE ${NAME}_testing)
    endif()
    varnoc_precompile(${NAME}_test test "${PKG_PRECOMPILE}" "${PKG_NO_PCH}")
    set(extra_properties "")
    if(PKG_TEST_LSAN_SUPPRESSIONS)
      set(extra_properties ENVIRONMENT_MODIFICATION
          "LSAN_OPTIONS=set:suppressions=${PKG_TEST_LSAN_SUPPRESSIONS}")
    endif()
    gtest_discover_tests(${NAME}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VARNOC_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}"
                                    ${extra_properties})
  endif()
  if(VARNOC_QUICK_TESTS)
    foreach(target ${NAME}_testing ${NAME}_test)
      if(TARGET ${target})
        target_compile_options(${target} PRIVATE -O0)
      endif()
    endforeach()
  endif()
  foreach(target ${NAME} ${NAME}_testing ${NAME}_test)
    if(TARGET ${target})
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      endif()
    endif()
  endforeach()
endfunction()

# The shared precompiled headers: each is built once, in a target of its own
# that has the compile options every package target has (the ones set at the
# top level, the defines of fmt, -pthread from RE2, which the platform package
# passes on to every package), and reused by every target of its
# kind. A target with different language options must not reuse them: clang
# refuses such a header, so give that package NO_PCH.
if(VARNOC_PCH)
  set(varnoc_pch_stub ${CMAKE_BINARY_DIR}/varnoc_pch_stub.cc)
  if(NOT EXISTS ${varnoc_pch_stub})
    file(WRITE ${varnoc_pch_stub} "// Holds the shared precompiled header.\n")
  endif()
  add_library(varnoc_pch_library OBJECT ${varnoc_pch_stub})
  target_link_libraries(varnoc_pch_library PRIVATE nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2 Threads::Threads)
  target_precompile_headers(varnoc_pch_library PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch/library.h)
  if(VARNOC_TESTS OR VARNOC_BENCH)
    add_library(varnoc_pch_test OBJECT ${varnoc_pch_stub})
    target_link_libraries(varnoc_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2 Threads::Threads
                          GTest::gmock GTest::gtest)
    target_precompile_headers(varnoc_pch_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch/test.h)
    if(VARNOC_QUICK_TESTS)
      target_compile_options(varnoc_pch_test PRIVATE -O0)  # as the tests that reuse it
    endif()
  endif()
endif()

# varnoc_precompile(TARGET KIND EXTRA_HEADERS SKIP): gives TARGET the shared
# precompiled header of KIND (library or test), or one of its own that adds
# EXTRA_HEADERS; nothing when SKIP is true.
function(varnoc_precompile TARGET KIND EXTRA SKIP)
  if(NOT VARNOC_PCH OR SKIP)
    return()
  endif()
  if(EXTRA)
    target_precompile_headers(${TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/${KIND}.h ${EXTRA})
  else()
    target_precompile_headers(${TARGET} REUSE_FROM varnoc_pch_${KIND})
  endif()
endfunction()
