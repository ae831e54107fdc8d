# mero_module(NAME <target> SOURCES <files...> [PLATFORM_SOURCES <files relative to src/platform/${MERO_PLATFORM}>] [DEPS <targets...>])
# A static library for one module of the agent; its headers are reached as "<folder>/<file>.h"
# from the src/ and mero-usb/src/ roots.
function(mero_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;PLATFORM_SOURCES;DEPS" ${ARGN})
  set(platform_files)
  foreach(f IN LISTS M_PLATFORM_SOURCES)
    list(APPEND platform_files "${PROJECT_SOURCE_DIR}/src/platform/${MERO_PLATFORM}/${f}")
  endforeach()
  add_library(${M_NAME} STATIC ${M_SOURCES} ${platform_files})
  target_include_directories(${M_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/mero-usb/src")
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# mero_test(NAME <test> SOURCES <files...> DEPS <targets...>): one GoogleTest executable,
# its cases registered with CTest one by one.
function(mero_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} mero_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Cross-built tests run under an emulator (Wine): one CTest test per executable, since
    # listing the cases at build time would start the emulator for every build.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
