# varnoc_package(NAME DEPS dep...)
#
# Declares the static library of the package in the current folder: every .cc
# file that is not a test (_test.cc) or a test helper (_testing.cc) belongs to
# the library; every _test.cc file is compiled into one test binary NAME_test
# that is registered with CTest. Files named *_testing.cc form the library
# NAME_testing, which other packages' tests may link (fake servers, fixtures).
# TEST_LSAN_SUPPRESSIONS names a LeakSanitizer suppression file for the tests
# (for libraries such as GLib that keep allocations until exit).
function(varnoc_package NAME)
  cmake_parse_arguments(PKG "" "TEST_LSAN_SUPPRESSIONS" "DEPS;TEST_DEPS" ${ARGN})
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
  else()
    # A package of headers only (or not written yet).
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} INTERFACE ${PKG_DEPS})
  endif()
  if(testing_sources AND (VARNOC_TESTS OR VARNOC_BENCH))
    add_library(${NAME}_testing STATIC ${testing_sources})
    target_link_libraries(${NAME}_testing PUBLIC ${NAME} PkgConfig::HTTPLIB GTest::gtest Threads::Threads)
  endif()
  if(VARNOC_TESTS AND test_sources)
    add_executable(${NAME}_test ${test_sources})
    target_link_libraries(${NAME}_test PRIVATE ${NAME} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(TARGET ${NAME}_testing)
      target_link_libraries(${NAME}_test PRIVATE ${NAME}_testing)
    endif()
    set(extra_properties "")
    if(PKG_TEST_LSAN_SUPPRESSIONS)
      set(extra_properties ENVIRONMENT_MODIFICATION
          "LSAN_OPTIONS=set:suppressions=${PKG_TEST_LSAN_SUPPRESSIONS}")
    endif()
    gtest_discover_tests(${NAME}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VARNOC_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}"
                                    ${extra_properties})
  endif()
endfunction()
