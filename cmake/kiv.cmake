# kiv_pch(TARGET [JSON] [ASIO] [TEST]): precompiles, for TARGET's units, the standard and
# third-party headers they parse again and again: fmt and the common standard headers always,
# nlohmann json (behind kiv/json) with JSON, asio (the QUIC code's) with ASIO, gtest
# and gmock with TEST. Nothing with KIV_PCH off.
function(kiv_pch target)
  if(NOT KIV_PCH)
    return()
  endif()
  cmake_parse_arguments(P "JSON;ASIO;TEST" "" "" ${ARGN})
  # Building the header once costs about what parsing it costs one unit: worth it only across
  # several.
  get_target_property(srcs ${target} SOURCES)
  list(LENGTH srcs n)
  if(n LESS 4)
    return()
  endif()
  set(headers <chrono> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
      <string_view> <thread> <variant> <vector> <fmt/format.h>)
  if(P_JSON)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  if(P_ASIO)
    # The endpoint's header takes the whole of asio.
    list(APPEND headers <asio.hpp>)
  endif()
  if(P_TEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# kiv_test_program(TARGET): a test program's own units at KIV_TEST_OPTIMIZE, when it is set; the
# code under test keeps the build's level.
function(kiv_test_program target)
  if(KIV_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${KIV_TEST_OPTIMIZE})
  endif()
endfunction()

# kiv_area(NAME DEPS <libs...> [TEST_DEPS <libs...>])
# Builds kiv_NAME from every *.cpp of the calling folder (and its subfolders) that is not a
# *_test.cpp, and kiv_NAME_test from the *_test.cpp files, registered with CTest.
function(kiv_area name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_srcs ${all})
  list(FILTER lib_srcs EXCLUDE REGEX "_test\\.cpp$")
  set(test_srcs ${all})
  list(FILTER test_srcs INCLUDE REGEX "_test\\.cpp$")
  if(NOT lib_srcs)
    return()
  endif()
  set(deps)
  foreach(d ${A_DEPS})
    if(TARGET ${d} OR NOT d MATCHES "^kiv_")
      list(APPEND deps ${d})
    endif()
  endforeach()
  # Every area but platform reads JSON; only the QUIC code (net) uses asio.
  set(pch)
  if(NOT name STREQUAL "platform")
    list(APPEND pch JSON)
  endif()
  if("kiv_asio" IN_LIST A_DEPS)
    list(APPEND pch ASIO)
  endif()
  add_library(kiv_${name} STATIC ${lib_srcs})
  target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kiv_${name} PUBLIC ${deps} fmt::fmt Threads::Threads)
  kiv_pch(kiv_${name} ${pch})
  if(test_srcs)
    add_executable(kiv_${name}_test ${test_srcs})
    target_link_libraries(kiv_${name}_test PRIVATE kiv_${name} ${A_TEST_DEPS} GTest::gtest GTest::gmock kiv_test_main)
    kiv_pch(kiv_${name}_test ${pch} TEST)
    kiv_test_program(kiv_${name}_test)
    # A sanitizer slows every test several times; the limit per test widens with it, as the
    # tests' own bounds do (kiv/platform/bounds_test.hpp).
    set(timeout 180)
    if(KIV_TSAN OR KIV_ASAN)
      set(timeout 540)
    endif()
    gtest_discover_tests(kiv_${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()
