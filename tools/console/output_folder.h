// The folder the console saves screenshots and stream data in (--out). Files are always made
// new: a name is numbered past every file of its kind already there (shot-1.jpg, shot-2.jpg ...
// continue across runs), created exclusively and never through a symbolic link, so nothing in
// the folder is overwritten and another user of a shared folder cannot point a file elsewhere.
// What one run writes is bounded by a byte budget; past it nothing more is saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace console {

class OutputFolder;

// One file made by the folder; closed when it goes.
class OutputFile {
 public:
  OutputFile(OutputFolder& folder, int fd, std::filesystem::path path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Appends the bytes whole, or fails (budget spent, disk error) having written nothing.
  mero::Result<void> write(std::string_view bytes);

 private:
  OutputFolder& folder_;
  int fd_;
  std::filesystem::path path_;
};

class OutputFolder {
 public:
  OutputFolder(std::filesystem::path dir, uint64_t budget_bytes);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // A new file "{prefix}-{N}.{extension}".
  mero::Result<std::unique_ptr<OutputFile>> create(std::string_view prefix, std::string_view extension);
  // Takes bytes from the budget; false (and nothing taken) when they do not fit.
  bool spend(uint64_t bytes);
  uint64_t spent() const { return spent_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  int next_number(const std::string& prefix, const std::string& extension);

  std::filesystem::path dir_;
  int dir_fd_ = -1;
  uint64_t budget_;
  uint64_t spent_ = 0;
  std::map<std::string, int> next_;  // by "{prefix}-.{extension}"
};

}  // namespace console
