// A stand-in for a Windows console tool (route, arp, wevtutil, curl.exe, ...) that Wine lacks or
// only stubs. Copied as NAME.exe into a folder, it
//   - appends its argument list to NAME.args (one line, arguments separated by a tab),
//   - copies NAME.payload to the path after "-o", when there is one (a download),
//   - prints NAME.<first argument's value in NAME.select>.out or else NAME.out to standard output,
//   - exits with the number in NAME.code (0 when there is none).
// Every file is read from the stand-in's own folder.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring own_path() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, n);
}

std::string read_all(const std::wstring& path, bool* found = nullptr) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string utf8(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring self = own_path();
  const std::wstring::size_type slash = self.find_last_of(L"\\/");
  const std::wstring folder = self.substr(0, slash + 1);
  std::wstring name = self.substr(slash + 1);
  if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) name.resize(name.size() - 4);
  const std::wstring base = folder + name;

  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "\t" : "") + utf8(argv[i]);
  if (FILE* f = ::_wfopen((base + L".args").c_str(), L"ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }

  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"-o") {
      bool found = false;
      const std::string payload = read_all(base + L".payload", &found);
      if (found) std::ofstream(argv[i + 1], std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));
    }
  }

  // NAME.select holds the index of an argument (1 = first): its value picks NAME.<value>.out.
  std::wstring out_path = base + L".out";
  bool selected = false;
  const std::string select = read_all(base + L".select", &selected);
  if (selected) {
    const int index = std::atoi(select.c_str());
    if (index > 0 && index < argc) {
      const std::wstring candidate = base + L"." + argv[index] + L".out";
      if (::GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) out_path = candidate;
    }
  }
  const std::string out = read_all(out_path);
  // The recorded bytes as they are: no line feed becomes a carriage return and line feed (which
  // would break UTF-16 output).
  ::_setmode(::_fileno(stdout), _O_BINARY);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  const std::string code = read_all(base + L".code");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
