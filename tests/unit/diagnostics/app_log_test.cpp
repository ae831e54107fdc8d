#include "diagnostics/app_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/utf8.h"

namespace mero::diagnostics {
namespace {

namespace fs = std::filesystem;

class AppLogTail : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mero-applog-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& bytes) {
    const fs::path file = dir_ / "brenix-devlog.txt";
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  fs::path dir_;
};

// "line-00\n" ... : lines of 8 bytes; `pad` bytes of 'p' go in front of the first line.
std::string numbered_lines(int count, std::size_t pad = 0) {
  std::string text(pad, 'p');
  for (int i = 0; i < count; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line-%02d\n", i % 100);
    text += line;
  }
  return text;
}

TEST_F(AppLogTail, WindowEdges) {
  // 65,536 bytes exactly: the whole file is read and its first line is whole, so it stays.
  const std::string exact = "first\n" + std::string(65536 - 6 - 1, 'z') + "\n";
  ASSERT_EQ(exact.size(), 65536u);
  auto lines = read_app_log_tail(write(exact));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first");

  // One byte more: the window starts one byte in, and its (partial) first line is dropped.
  lines = read_app_log_tail(write("X" + exact));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(300, 'z'));

  // ... unless the window holds a single line.
  lines = read_app_log_tail(write(std::string(65537, 'q')));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(300, 'q'));
}

TEST_F(AppLogTail, LastFortyLinesOldestFirst) {
  const auto lines = read_app_log_tail(write(numbered_lines(100)));
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line-60");
  EXPECT_EQ(lines.back(), "line-99");
}

TEST_F(AppLogTail, LineEndsAndEmptyLines) {
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n\nb", {"a", "", "", "b"}},       // empty lines kept, last line without a line feed counts
      {"a\rb\r", {"a\rb\r"}},                 // a lone carriage return is text
      {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_app_log_tail(write(c.text)), c.lines);
}

TEST_F(AppLogTail, LongLinesAreCutToThreeHundredCharacters) {
  std::string line;
  for (int i = 0; i < 250; ++i) line += "\xC3\xA9\xE2\x82\xAC";  // é€: 500 characters, 1,250 bytes
  const auto lines = read_app_log_tail(write(line + "\n" + std::string(500, 'a') + "\n"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(count_scalars(lines[0]), 300u);
  EXPECT_EQ(lines[0], line.substr(0, 150 * 5));
  EXPECT_EQ(lines[1], std::string(300, 'a'));
}

TEST_F(AppLogTail, NothingToReport) {
  EXPECT_TRUE(read_app_log_tail(write("")).empty());
  EXPECT_TRUE(read_app_log_tail(dir_ / "missing.txt").empty());
  EXPECT_TRUE(read_app_log_tail(dir_).empty());  // a folder, not a file
}

TEST_F(AppLogTail, HugeFileWithInvalidUtf8ReadsOnlyTheTail) {
  const fs::path file = dir_ / "big.txt";
  std::ofstream(file, std::ios::binary) << "";
  fs::resize_file(file, 100u << 20);  // 100 MiB (sparse), then the part that is read
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << std::string(70000, '\xFF') << "\n\xC3\n" << "tail\xE2\x82\n";
  }
  const auto lines = read_app_log_tail(file);
  ASSERT_EQ(lines.size(), 2u);  // the window's first line (all 0xFF) is dropped
  EXPECT_EQ(lines[0], "\xEF\xBF\xBD");      // a lone lead byte
  EXPECT_EQ(lines[1], "tail\xEF\xBF\xBD");  // a cut-off sequence is one replacement
}

TEST(AppLogPath, InTheProfilesDocumentsFolder) {
  EXPECT_EQ(app_log_path("/home/till"), fs::path("/home/till/Documents/brenix-devlog.txt"));
}

}  // namespace
}  // namespace mero::diagnostics
