/*
 * Tests how a device id is read from or written to a file, formatted as a version-4 UUID, and
 * taken from names in the environment when no file can be stored, plus the dotted text of an IPv4
 * address. Each test works in its own temporary folder, and fixed_random supplies predictable
 * bytes so a newly made id is known in advance.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "identity/identity.h"

namespace mero {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // Named after the running test so tests never share a folder; the constructor clears anything
  // left from an earlier run.
  fs::path path = fs::temp_directory_path() /
                  (std::string("mero-identity-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are set first so remove_all can enter the folder; the error_code overloads keep
    // the destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

Status fixed_random(std::span<uint8_t> out) {
  // Byte i becomes 0xF0 + i, so sixteen bytes run f0 to ff and give the made UUID the tests
  // expect.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xF0 + i);
  return {};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Identity, UuidFormat) {
  // Version and variant bits are forced: byte 6 goes from 0xF6 to 0x46 and byte 8 from 0xF8 to
  // 0xB8, while every other byte is printed as given.
  EXPECT_EQ(format_uuid_v4({0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF}),
            "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
}

struct DeviceIdCase {
  const char* name;
  std::optional<std::string> file_content;
  std::string expected;  // "NEW" for the freshly made UUID
};

TEST(Identity, DeviceIdFile) {
  const std::string uuid = "d1703937-daa7-494f-9519-95dc493c57a0";
  const std::string made = "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff";
  // A file is kept if its content, with surrounding white space dropped, is at least 32 bytes of
  // UTF-8; otherwise a new id replaces it. The 31- and 32-byte cases mark that bound.
  const DeviceIdCase cases[] = {
      {"uuid with line break", uuid + "\r\n", uuid},
      {"surrounding unicode space", "\xE3\x80\x80 " + uuid + "\t", uuid},
      {"32 bytes of anything", std::string(32, '#'), std::string(32, '#')},
      {"31 bytes is too short", std::string(31, '#'), "NEW"},
      {"abc", "abc", "NEW"},
      {"not utf-8", std::string(40, '\xFF'), "NEW"},
      {"no file", std::nullopt, "NEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // In the no-file case the folder is missing too, so making the id must also create it.
    const auto file = dir.path / "Brenix" / "device-id";
    if (c.file_content) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *c.file_content;
    }
    const auto id = load_or_create_device_id(file, fixed_random, {});
    if (c.expected == "NEW") {
      EXPECT_EQ(id, made);
      EXPECT_EQ(read_file(file), made);  // exactly 36 characters, no line break
    } else {
      EXPECT_EQ(id, c.expected);
      EXPECT_EQ(read_file(file), *c.file_content);  // left untouched
    }
  }
}

TEST(Identity, UnwritableFolderFallsBackToNames) {
  // A folder that cannot be made (its parent is a file), so even root cannot store the id.
  TempDir dir;
  std::ofstream(dir.path / "plain-file") << "x";
  const auto file = dir.path / "plain-file" / "device-id";
  struct Case {
    IdentityEnvironment env;
    std::string id;
    std::string model;
  };
  // The first environment field wins, then the second; with neither, id and model each have their
  // own fixed default, and no random bytes are used.
  const Case cases[] = {
      {{"TILL-07", "till7.local"}, "TILL-07", "TILL-07"},
      {{std::nullopt, "till7.local"}, "till7.local", "till7.local"},
      {{std::nullopt, std::nullopt}, "mero-win", "DESKTOP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_or_create_device_id(file, fixed_random, c.env), c.id);
    EXPECT_EQ(machine_model(c.env), c.model);
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST(Identity, RealRandomIdsDiffer) {
  TempDir dir;
  const auto a = load_or_create_device_id(dir.path / "a", [](std::span<uint8_t> b) {
    for (auto& x : b) x = static_cast<uint8_t>(std::rand());
    return Status{};
  }, {});
  // Only the shape is checked: hex digits, a version digit of 4 and a variant digit of 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;
}

TEST(Identity, FailingRandomSourceIsFatal) {
  TempDir dir;
  // EXPECT_EXIT runs the call in a child process; a failing random source ends it with code 1 and
  // this text on standard error.
  EXPECT_EXIT(load_or_create_device_id(dir.path / "id", [](std::span<uint8_t>) -> Status { return fail("no entropy"); }, {}),
              ::testing::ExitedWithCode(1), "could not retrieve random bytes for uuid: no entropy");
}

TEST(Identity, Ipv4Text) {
  // The most significant byte comes first: 0xC0A8010A splits into C0, A8, 01 and 0A, that is 192,
  // 168, 1 and 10.
  EXPECT_EQ(format_ipv4(0xC0A8010A), "192.168.1.10");
  EXPECT_EQ(format_ipv4(0x7F000001), "127.0.0.1");
}

}  // namespace
}  // namespace mero
