# Every Windows file of the agent's platform layer, by facility, with the libraries it links. The
# facilities themselves (and the files all systems share) are in src/platform/CMakeLists.txt.

# Helpers the Windows layer shares: text conversion, error texts, adapters, child processes,
# opens that do not wait on another account's oplock.
mero_system_files(support        FILES win32_support.cpp adapters_win32.cpp child_process_win32.cpp unheld_open_win32.cpp
                                 LIBS ws2_32 mswsock iphlpapi bcrypt ntdll)
mero_system_files(net            FILES net_win32.cpp)
mero_system_files(host           FILES host_win32.cpp instance_guard_win32.cpp dpi_win32.cpp system_folder_win32.cpp
                                 LIBS shell32 advapi32)
mero_system_files(command_line   FILES command_line_win32.cpp)
mero_system_files(error_text     FILES error_text_win32.cpp)
mero_system_files(own_files      FILES own_files_win32.cpp)
mero_system_files(append_file    FILES append_file_win32.cpp)
mero_system_files(regular_file   FILES regular_file_win32.cpp)
mero_system_files(private_log    FILES private_log_win32.cpp)
mero_system_files(tool           FILES tool_win32.cpp)
mero_system_files(process_id     FILES process_id_win32.cpp)
mero_system_files(program_runner FILES program_runner_win32.cpp)
mero_system_files(exe_format     FILES exe_format_win32.cpp)
mero_system_files(digest         FILES digest_win32.cpp                LIBS bcrypt)
mero_system_files(netinfo        FILES netinfo_win32.cpp)
mero_system_files(sysinfo        FILES sysinfo_win32.cpp               LIBS psapi ntdll)
mero_system_files(event_log      FILES event_log_win32.cpp             LIBS wevtapi)
mero_system_files(screen_device  FILES screen_device_win32.cpp         LIBS gdi32 user32)
mero_system_files(input_injector FILES input_injector_win32.cpp        LIBS user32)
mero_system_files(stop_event     FILES stop_event_win32.cpp)
mero_system_files(service_host   FILES service_host_win32.cpp service_session_win32.cpp service_config_win32.cpp
                                 LIBS wtsapi32 userenv advapi32)
