// Shared pieces of the update tests: executable images, temporary folders and small file helpers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "updater/update_settings.h"

namespace mero::test {

// Little-endian, low byte first: 0x20B at "at" gives b[at] = 0x0B and b[at + 1] = 0x02. Like
// put_u32 and put_u64, it does not check bounds, so callers keep the field inside the vector.
inline void put_u16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put_u64(std::vector<uint8_t>& b, std::size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A PE32+ image: "MZ", header offset at 60, "PE\0\0" and the optional-header magic.
inline std::vector<uint8_t> pe_image(std::size_t size = updater::MIN_BINARY_SIZE, uint32_t header = 0x80,
                                     uint16_t magic = 0x20B) {
  std::vector<uint8_t> b(size, 0);
  // These guards let small sizes, down to empty, give a zeroed image without out-of-range writes.
  if (size >= 2) b[0] = 'M', b[1] = 'Z';
  if (size >= 64) put_u32(b, 60, header);
  // Summed in 64 bits so offsets near 4 GiB do not wrap. When the 26 bytes from "PE" to the end of
  // the magic do not fit, only "MZ" and the offset are written, as the truncation cases need.
  if (static_cast<uint64_t>(header) + 26 <= size) {
    b[header] = 'P', b[header + 1] = 'E';
    put_u16(b, header + 24, magic);
  }
  return b;
}

// An ELF64 little-endian x86-64 position-independent executable header with one program header.
inline std::vector<uint8_t> elf_image(std::size_t size = updater::MIN_BINARY_SIZE, uint16_t machine = 0x3e,
                                      uint16_t type = 3) {
  std::vector<uint8_t> b(size, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  // Magic, class 2 (64-bit), data 1 (little-endian) and version 1, copied only as far as the size
  // allows.
  for (std::size_t i = 0; i < sizeof ident && i < size; ++i) b[i] = ident[i];
  // The fields from offset 16 to 57 are written only when the whole 64-byte file header fits.
  if (size >= 64) {
    put_u16(b, 16, type);
    put_u16(b, 18, machine);
    put_u64(b, 32, 64);  // program headers right after the file header
    put_u16(b, 54, 56);
    put_u16(b, 56, 1);
  }
  return b;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The process id and a random number keep the folders of parallel test processes apart.
    path_ = std::filesystem::temp_directory_path() /
            ("mero-update-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted because two copies would remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace mero::test
