/*
 * Downloads an update file by running external tools through a ProgramRunner. download_file tries
 * curl first; when curl cannot start or exits non-zero, it runs PowerShell with a command built by
 * powershell_download_command. Both tools get the same time limit. After each tool, a stop request
 * ends the attempt with PROGRAM_STOPPED instead of falling back or reporting the tool's error.
 */
#include "updater/download.h"

#include "logging/logger.h"
#include "platform/host.h"
#include "updater/update_settings.h"
#include "util/utf8.h"

namespace mero::updater {
namespace {

constexpr auto UPDATER = log::targets::UPDATER;

// PowerShell ends a single-quoted string at any of five characters: the ASCII apostrophe and the
// typographic single quotes U+2018 to U+201B. Each of them is doubled (written twice), which
// PowerShell reads as one literal character of that kind.
constexpr std::string_view SINGLE_QUOTES[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};

// Scans byte by byte, and at most one quote can match at a position: the apostrophe is one byte
// and the others are distinct three-byte UTF-8 sequences. So "it's" becomes "it''s", and every
// other byte is copied unchanged.
std::string doubled_single_quotes(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view quote;
    for (const std::string_view q : SINGLE_QUOTES) {
      if (text.substr(i).starts_with(q)) quote = q;
    }
    if (quote.empty()) {
      result.push_back(text[i++]);
      continue;
    }
    result.append(quote).append(quote);
    i += quote.size();
  }
  return result;
}

std::string tool_error_text(const std::string& standard_error) {
  return std::string(trim_unicode(to_utf8_lossy(standard_error)));
}

}  // namespace

std::string powershell_download_command(std::string_view url, std::string_view dest) {
  return "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12; "
         "Invoke-WebRequest -UseBasicParsing -TimeoutSec " +
         std::to_string(DOWNLOAD_TIME_LIMIT_SECONDS) + " -Uri '" + doubled_single_quotes(url) + "' -OutFile '" +
         doubled_single_quotes(dest) + "'";
}

Status download_file(const std::string& url, const std::filesystem::path& dest, const ProgramRunner& run,
                     std::stop_token stop) {
  const std::string dest_text = platform::path_text(dest);
  const std::string limit = std::to_string(DOWNLOAD_TIME_LIMIT_SECONDS);

  auto curl = run(curl_program(), {"-fsSL", "--max-time", limit, "-o", dest_text, url}, stop);
  if (curl && curl->exit_code == 0) return {};
  // Checked before falling back, so a stopped download never starts PowerShell.
  if (stop.stop_requested()) return fail(std::string(PROGRAM_STOPPED));
  if (!curl) {
    MERO_LOG_WARN(UPDATER, "curl.exe unavailable ({}), falling back to PowerShell", curl.error());
  } else {
    MERO_LOG_WARN(UPDATER, "curl.exe failed ({}), falling back to PowerShell", tool_error_text(curl->standard_error));
  }

  // url and dest are embedded inside single quotes in one command string rather than passed as
  // separate arguments, which is why both go through doubled_single_quotes.
  auto powershell = run(powershell_program(), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                               powershell_download_command(url, dest_text)},
                        stop);
  if (stop.stop_requested()) return fail(std::string(PROGRAM_STOPPED));
  if (!powershell) return fail("powershell download spawn failed: " + powershell.error());
  if (powershell->exit_code != 0) return fail("download failed: " + tool_error_text(powershell->standard_error));
  return {};
}

}  // namespace mero::updater
