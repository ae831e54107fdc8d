// The system's own words for a failed file operation, in the form every module reports system
// errors in: "<text> (os error <code>)".
#pragma once

#include <string>
#include <system_error>

namespace mero::platform {

// On Windows the text is the one FormatMessageW gives for the Win32 error (in the language of
// the till), also for errors the C++ library hands over in their errno form; elsewhere the C
// library's text for the errno value.
std::string system_error_text(const std::error_code& error);

// The operation was refused for lack of rights (access denied), in whichever form the C++
// library reports it on this system.
bool is_permission_denied(const std::error_code& error);

// The error of the file operation that failed just now, for calls that report failure without
// an error code (a stream that did not open): GetLastError on Windows, errno elsewhere.
std::error_code last_file_error();

}  // namespace mero::platform
