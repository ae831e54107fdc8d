# The libraries of the Windows cross-build, from the prefix scripts/build-windows-deps.sh fills:
# imported targets under the names the Linux build gets from find_package and pkg-config, so the
# modules' CMakeLists.txt name the same targets on both systems.
if(NOT MERO_WINDOWS_DEPS OR NOT EXISTS "${MERO_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "MERO_WINDOWS_DEPS must name the folder scripts/build-windows-deps.sh printed")
endif()
set(mero_header_only "${MERO_WINDOWS_DEPS}/header-only")

# Windows 10 API level; Unicode (wide) entry points throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
                        NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${mero_header_only}")

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${mero_header_only}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE "${mero_header_only}")
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

add_library(JPEG::JPEG STATIC IMPORTED)
set_target_properties(JPEG::JPEG PROPERTIES IMPORTED_LOCATION "${MERO_WINDOWS_DEPS}/lib/libjpeg.a")
target_include_directories(JPEG::JPEG SYSTEM INTERFACE "${MERO_WINDOWS_DEPS}/include")

add_library(PkgConfig::MERO_OPENH264 STATIC IMPORTED)
set_target_properties(PkgConfig::MERO_OPENH264 PROPERTIES IMPORTED_LOCATION "${MERO_WINDOWS_DEPS}/lib/libopenh264.a")
target_include_directories(PkgConfig::MERO_OPENH264 SYSTEM INTERFACE "${MERO_WINDOWS_DEPS}/include")

set(GTest_DIR "${MERO_WINDOWS_DEPS}/lib/cmake/GTest" CACHE PATH "" FORCE)

# GCC 12 reports impossible overlaps in inlined std::string code at -O2 and above (GCC bug
# 105329); the Linux build does not inline the same way. Off for the cross-build only.
add_compile_options(-Wno-restrict)

# libusb-1.0 with its WinUSB backend; SetupAPI and CfgMgr32 come with it for the device facts
# libusb does not give on Windows.
add_library(PkgConfig::LIBUSB STATIC IMPORTED)
set_target_properties(PkgConfig::LIBUSB PROPERTIES IMPORTED_LOCATION "${MERO_WINDOWS_DEPS}/lib/libusb-1.0.a")
target_include_directories(PkgConfig::LIBUSB SYSTEM INTERFACE "${MERO_WINDOWS_DEPS}/include/libusb-1.0")
target_link_libraries(PkgConfig::LIBUSB INTERFACE setupapi cfgmgr32)
