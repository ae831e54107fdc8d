/*
 * Creates new numbered files in one directory and caps the bytes a run writes to them.
 * OutputFolder opens the directory once and makes each file with openat relative to that
 * descriptor. next_number scans the directory the first time a prefix and extension are used, then
 * counts on in memory. Each OutputFile keeps a reference to its folder and draws its writes from
 * the folder's shared budget, so the folder must outlive its files.
 */
#include "output_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace console {

namespace {

constexpr int MAX_NAME_TRIES = 1000;

// N of "{prefix}-{N}.{extension}"; 0 when the name has another form.
int number_in(const std::string& name, const std::string& prefix, const std::string& extension) {
  // Example: "shot-12.jpg" with prefix "shot" and extension "jpg" gives 12; the <= test rejects
  // "shot-.jpg", which has no digits.
  const std::string head = prefix + "-";
  const std::string tail = "." + extension;
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return 0;
  }
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Nine digits at most keeps stoi within int.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

}  // namespace

OutputFile::OutputFile(OutputFolder& folder, int fd, std::filesystem::path path)
    : folder_(folder), fd_(fd), path_(std::move(path)) {}

OutputFile::~OutputFile() { ::close(fd_); }

mero::Result<void> OutputFile::write(std::string_view bytes) {
  // The whole size is taken from the budget before the first write.
  if (!folder_.spend(bytes.size())) return mero::fail("the output budget of this run is spent");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as EIO, since errno says nothing then.
    if (n <= 0) return mero::fail(path_.string() + ": " + std::strerror(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

OutputFolder::OutputFolder(std::filesystem::path dir, uint64_t budget_bytes) : dir_(std::move(dir)), budget_(budget_bytes) {
  std::error_code ec;
  // A failure is not reported here; it leaves dir_fd_ at -1, which create turns into an error.
  std::filesystem::create_directories(dir_, ec);
  // Files are made relative to the folder opened now, whatever its path names later.
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

OutputFolder::~OutputFolder() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool OutputFolder::spend(uint64_t bytes) {
  // spent_ never exceeds budget_, so the subtraction cannot wrap. Example: with a budget of 10 and
  // 8 spent, a request of 3 does not fit the 2 left.
  if (bytes > budget_ - spent_) return false;
  spent_ += bytes;
  return true;
}

int OutputFolder::next_number(const std::string& prefix, const std::string& extension) {
  const std::string key = prefix + "-." + extension;
  const auto known = next_.find(key);
  if (known != next_.end()) return known->second;
  int highest = 0;
  std::error_code ec;
  // This scan runs once per prefix and extension; a listing error ends it with the highest number
  // seen so far. With shot-1.jpg and shot-7.jpg present, the result is 8.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    highest = std::max(highest, number_in(it->path().filename().string(), prefix, extension));
  }
  return next_[key] = highest + 1;
}

mero::Result<std::unique_ptr<OutputFile>> OutputFolder::create(std::string_view prefix, std::string_view extension) {
  if (dir_fd_ < 0) return mero::fail("cannot open the output folder " + dir_.string());
  const std::string p(prefix), e(extension);
  int number = next_number(p, e);
  for (int i = 0; i < MAX_NAME_TRIES; ++i, ++number) {
    const std::string name = p + "-" + std::to_string(number) + "." + e;
    // O_EXCL: a file, link or anything else already of that name is left alone. What the tills'
    // screens showed is for the operator only, whoever else may list a shared folder.
    const int fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      next_[p + "-." + e] = number + 1;
      return std::make_unique<OutputFile>(*this, fd, dir_ / name);
    }
    // Only EEXIST moves on to the next number, for up to MAX_NAME_TRIES names; any other error
    // ends the attempt at once.
    if (errno != EEXIST) return mero::fail("cannot create " + (dir_ / name).string() + ": " + std::strerror(errno));
  }
  return mero::fail("no free name for " + p + "-N." + e + " in " + dir_.string());
}

}  // namespace console
