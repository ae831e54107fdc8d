# mero_module(NAME <target> SOURCES <files...> [DEPS <targets...>] [ROOT <folder>])
# A static library for one module; its headers are reached as "<folder>/<file>.h" from its
# include root: the agent's src/ unless ROOT names another (mero-usb's include-root).
function(mero_module)
  cmake_parse_arguments(M "" "NAME;ROOT" "SOURCES;DEPS" ${ARGN})
  if(NOT M_ROOT)
    set(M_ROOT "${PROJECT_SOURCE_DIR}/src")
  endif()
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC "${M_ROOT}")
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# mero_system_files(<facility> [FILES <files...>] [LIBS <libraries...>])
# One row of a system's list (src/platform/<system>/system.cmake and mero-usb's): the facility's
# files in the list's folder and the system libraries it links.
function(mero_system_files facility)
  cmake_parse_arguments(S "" "" "FILES;LIBS" ${ARGN})
  set(files)
  foreach(f IN LISTS S_FILES)
    list(APPEND files "${CMAKE_CURRENT_LIST_DIR}/${f}")
  endforeach()
  set(MERO_SYSTEM_FILES_${facility} ${files} PARENT_SCOPE)
  set(MERO_SYSTEM_LIBS_${facility} ${S_LIBS} PARENT_SCOPE)
endfunction()

# mero_platform_facility(NAME <target> FACILITY <facility> [SOURCES <shared files...>]
#                        [DEPS <targets...>] [ROOT <folder>])
# One facility of a platform layer: the files shared by every system and this system's files and
# libraries from its list. A facility with no files on this system is an interface target that
# carries its dependencies.
function(mero_platform_facility)
  cmake_parse_arguments(F "" "NAME;FACILITY;ROOT" "SOURCES;DEPS" ${ARGN})
  if(NOT F_ROOT)
    set(F_ROOT "${PROJECT_SOURCE_DIR}/src")
  endif()
  set(files ${F_SOURCES} ${MERO_SYSTEM_FILES_${F_FACILITY}})
  if(files)
    add_library(${F_NAME} STATIC ${files})
    target_include_directories(${F_NAME} PUBLIC "${F_ROOT}")
    target_link_libraries(${F_NAME} PUBLIC ${F_DEPS} ${MERO_SYSTEM_LIBS_${F_FACILITY}} Threads::Threads)
  else()
    add_library(${F_NAME} INTERFACE)
    target_include_directories(${F_NAME} INTERFACE "${F_ROOT}")
    target_link_libraries(${F_NAME} INTERFACE ${F_DEPS} ${MERO_SYSTEM_LIBS_${F_FACILITY}})
  endif()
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
