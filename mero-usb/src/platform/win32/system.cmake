# Every Windows file of mero-usb's platform layer, by facility, with the libraries it links. The
# facilities themselves (and the files all systems share) are in mero-usb/src/platform/CMakeLists.txt.
# USB devices through libusb over WinUSB; device strings, drivers and COM ports from SetupAPI's
# device tree and the SERIALCOMM key.
mero_system_files(device_tree        FILES device_tree_win32.cpp                 LIBS setupapi cfgmgr32 advapi32)
mero_system_files(usb_access         FILES usb_access_win32.cpp                  LIBS PkgConfig::LIBUSB)
mero_system_files(serial_ports       FILES serial_ports_win32.cpp                LIBS advapi32)
mero_system_files(attach_tool_lookup FILES attach_tool_lookup_win32.cpp          LIBS advapi32)
