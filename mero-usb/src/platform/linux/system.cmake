# Every Linux file of mero-usb's platform layer, by facility, with the libraries it links. The
# facilities themselves (and the files all systems share) are in mero-usb/src/platform/CMakeLists.txt.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBSERIALPORT REQUIRED IMPORTED_TARGET libserialport)

mero_system_files(device_tree)
mero_system_files(usb_access         FILES usb_access_linux.cpp                          LIBS PkgConfig::LIBUSB)
mero_system_files(serial_ports       FILES serial_ports_linux.cpp serial_port_termios_linux.cpp
                                     LIBS PkgConfig::LIBSERIALPORT)
mero_system_files(attach_tool_lookup FILES attach_tool_lookup_linux.cpp)
