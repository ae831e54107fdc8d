// The rules a download must pass: URL, executable format and SHA-256.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/exe_format.h"
#include "update_fixtures.h"
#include "updater/executable_checks.h"
#include "updater/sha256.h"
#include "updater/swap_files.h"
#include "updater/update_url.h"

namespace mero::updater {
namespace {

using test::elf_image;
using test::pe_image;

// Passed explicitly as the allowed host, so these cases do not depend on the host the build was
// made for.
constexpr const char* HOST = "dl.example";
const std::string RULE1 = "update url must be a non-empty https:// URL";
const std::string RULE2 = "the update must come from dl.example/downloads";
const std::string RULE3 = "the update must be a mero-agent-win .exe on dl.example/downloads";
const std::string OK = "";

struct UrlCase {
  std::string url;
  std::string error;     // empty: passes
  std::string trimmed;   // expected result when it passes (empty: the url itself)
};

// Surrounding whitespace, including the no-break and em spaces, is trimmed before any rule, yet
// the same no-break space inside the file name fails RULE3. Scheme, host and the downloads folder
// are compared case-sensitively, so "HTTPS" and "DL.example" fail, and ".." or a user part before
// the host is refused by RULE2.
TEST(UpdateUrl, RulesInOrder) {
  const std::string base = "https://dl.example/downloads/mero-agent-win";
  const std::vector<UrlCase> cases = {
      {base + ".exe", OK, ""},
      {base + "-0.5.0.exe", OK, ""},
      {" \t" + base + ".exe\r\n ", OK, base + ".exe"},
      {"\u00a0" + base + ".exe\u2003", OK, base + ".exe"},
      // Quotes and inner spaces stay in one argument of the download tool.
      {base + "'; rm -rf x'.exe", OK, ""},
      {base + " 2.exe", OK, ""},
      {"", RULE1, ""},
      {"   ", RULE1, ""},
      {"https:/", RULE1, ""},
      {"http://dl.example/downloads/mero-agent-win.exe", RULE1, ""},
      {"HTTPS://dl.example/downloads/mero-agent-win.exe", RULE1, ""},
      {"ftp://dl.example/downloads/mero-agent-win.exe", RULE1, ""},
      {"https://", RULE2, ""},
      {"https://other.example/downloads/mero-agent-win.exe", RULE2, ""},
      {"https://dl.example.evil/downloads/mero-agent-win.exe", RULE2, ""},
      {"https://dl.example@evil.example/downloads/mero-agent-win.exe", RULE2, ""},
      {"https://DL.example/downloads/mero-agent-win.exe", RULE2, ""},
      {"https://dl.example/Downloads/mero-agent-win.exe", RULE2, ""},
      {"https://dl.example/downloads/../downloads/mero-agent-win.exe", RULE2, ""},
      {base, RULE3, ""},
      {base + ".EXE", RULE3, ""},
      {base + ".msi", RULE3, ""},
      {base + "/agent.exe", RULE3, ""},
      {base + "/../../secret.exe", RULE3, ""},
      {base + "..exe", RULE3, ""},
      {base + ".exe?x=1", RULE3, ""},
      {base + ".exe?.exe", RULE3, ""},
      // Patterns the download tool would expand into many requests, and control characters.
      {base + "[1-99999].exe", RULE3, ""},
      {base + "{a,b}.exe", RULE3, ""},
      {base + "\t2.exe", RULE3, ""},
      {base + "\n.exe", RULE3, ""},
      {base + "\x7f.exe", RULE3, ""},
      // Nothing beyond printable ASCII: other scripts, and the typographic quotes PowerShell
      // would read as the end of its single-quoted text.
      {base + "-\u00e9\u4e2d.exe", RULE3, ""},
      {base + "\u2019;calc;#.exe", RULE3, ""},
      {base + "\u00a0.exe", RULE3, ""},
      {base + "\xff.exe", RULE3, ""},
  };
  for (const auto& c : cases) {
    // One test runs every case, so the trace names the URL that failed.
    SCOPED_TRACE(c.url);
    const auto result = validate_update_url(c.url, HOST);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      // A passing URL comes back trimmed; with an empty trimmed field the input must come back
      // exactly as given.
      EXPECT_EQ(*result, c.trimmed.empty() ? c.url : c.trimmed);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(UpdateUrl, DefaultUrlPassesAgainstTheBuildHost) {
  // The one-argument validate_update_url is expected to check against download_host(), as the
  // error text for the other host shows.
  const auto url = default_update_url(download_host());
  EXPECT_EQ(url, "https://" + std::string(download_host()) + "/downloads/mero-agent-win.exe");
  EXPECT_TRUE(validate_update_url(url).ok());
  EXPECT_EQ(validate_update_url("https://elsewhere.example/downloads/mero-agent-win.exe").error(),
            "the update must come from " + std::string(download_host()) + "/downloads");
}

struct ImageCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string error;  // empty: passes
};

TEST(ExecutableChecks, PeImage) {
  // The size messages give the minimum as 262144, so "one byte short" is 262143 bytes.
  const std::size_t min = MIN_BINARY_SIZE;
  auto bad_signature = pe_image();
  // With the default header offset 0x80, bytes 0x80 to 0x83 hold "PE" and two zeros; a 1 in the
  // last zero breaks the signature while "PE" stays.
  bad_signature[0x83] = 1;
  // "PE\0\0" plus the magic at offset +24 needs 26 bytes, so header 262118 ends exactly at 262144
  // and passes, while 262119 needs 262145 and fails. The 0xFFFFFFF0 offset checks that this sum is
  // not taken in 32 bits, where it would wrap. For offsets past the end pe_image writes no
  // signature, so the truncation check must come before the signature check.
  const std::vector<ImageCase> cases = {
      {"valid", pe_image(), ""},
      {"larger than the minimum", pe_image(min + 12345), ""},
      {"one byte short", pe_image(min - 1), "downloaded file too small (262143 bytes < 262144)"},
      {"empty", {}, "downloaded file too small (0 bytes < 262144)"},
      {"no MZ", [] { auto b = pe_image(); b[0] = 'Z'; b[1] = 'M'; return b; }(),
       "downloaded file is not a PE binary (missing MZ header)"},
      {"header offset past the end", pe_image(min, static_cast<uint32_t>(min)), "truncated PE header"},
      {"header offset near 4 GiB", pe_image(min, 0xFFFFFFF0u), "truncated PE header"},
      {"header one byte too close to the end", pe_image(min, static_cast<uint32_t>(min - 25)), "truncated PE header"},
      {"header exactly at the end", pe_image(min, static_cast<uint32_t>(min - 26)), ""},
      {"bad signature", bad_signature, "invalid PE signature"},
      {"no signature", [] { auto b = pe_image(); b[0x80] = 'N'; return b; }(), "invalid PE signature"},
      {"32-bit", pe_image(min, 0x80, 0x10B), "expected PE32+ (0x20b), got 0x10b"},
      {"no magic", pe_image(min, 0x80, 0), "expected PE32+ (0x20b), got 0x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_pe_binary(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(ExecutableChecks, ElfImage) {
  const std::size_t min = MIN_BINARY_SIZE;
  // Copies the default valid image and applies one change, so each failing case differs from a
  // passing image only in the bytes named.
  const auto edit = [](auto change) {
    auto b = elf_image();
    change(b);
    return b;
  };
  // The edits touch byte 4 (class), byte 5 (data order), offset 32 (program-header offset) and
  // offset 56 (program-header count). An offset of size minus 8 leaves 8 bytes for a 56-byte
  // entry, and a count of 0 is reported as truncation too. Types 2 and 3 both pass.
  const std::vector<ImageCase> cases = {
      {"valid", elf_image(), ""},
      {"fixed-address executable", elf_image(min, 0x3e, 2), ""},
      {"one byte short", elf_image(min - 1), "downloaded file too small (262143 bytes < 262144)"},
      {"a PE image", pe_image(), "downloaded file is not an ELF binary (missing ELF header)"},
      {"32-bit", edit([](auto& b) { b[4] = 1; }), "expected ELF64 little-endian (class 2, data 1), got class 1, data 1"},
      {"big-endian", edit([](auto& b) { b[5] = 2; }), "expected ELF64 little-endian (class 2, data 1), got class 2, data 2"},
      {"program headers past the end", edit([](auto& b) { test::put_u64(b, 32, 1ull << 40); }), "truncated ELF header"},
      {"program headers overflow the end", edit([](auto& b) { test::put_u64(b, 32, b.size() - 8); }), "truncated ELF header"},
      {"no program headers", edit([](auto& b) { test::put_u16(b, 56, 0); }), "truncated ELF header"},
      {"relocatable object", elf_image(min, 0x3e, 1), "expected an ELF executable (type 2 or 3), got 1"},
      {"arm64", elf_image(min, 0xb7, 3), "expected x86-64 (0x3e), got 0xb7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_elf_binary(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Reads the running test program itself, so check_native_executable must accept the platform the
// tests are built for; the size assertion keeps a failure from coming only from the minimum.
TEST(ExecutableChecks, ThisTestProgramIsANativeExecutable) {
  FileSystemSwapFiles files;
  const auto exe = files.current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  const auto self = test::read_bytes(*exe);
  ASSERT_GE(self.size(), MIN_BINARY_SIZE);
  EXPECT_TRUE(check_native_executable(self).ok());
}

// Inputs are empty, "abc" and a million 'a' bytes; the last spans many blocks.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(test::bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<uint8_t> million(1'000'000, 'a');
  EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// verify_sha256 trims the expected text and folds it to lower case before comparing. The mismatch
// message shows that prepared text, so an inner space or a wrong length appears as given.
TEST(Sha256, VerifyPreparesOnlyTheExpectedText) {
  const auto bytes = test::bytes_of("abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string inner_space = digest;
  inner_space.insert(10, " ");

  struct Case {
    std::string expected;
    std::string prepared;  // empty: matches
  };
  const std::vector<Case> cases = {
      {digest, ""},
      {upper, ""},
      {"  " + upper + "\n", ""},
      {inner_space, inner_space},
      {digest.substr(0, 63), digest.substr(0, 63)},
      {digest + "0", digest + "0"},
      {"", ""},  // the empty expectation mismatches too (checked below)
      {"not hex at all", "not hex at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto result = verify_sha256(bytes, c.expected);
    // An empty expectation also has an empty prepared field, so the branch tests expected too: ""
    // must still fail, with "expected , got ...".
    if (c.prepared.empty() && !c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "sha256 mismatch: expected " + c.prepared + ", got " + digest);
    }
  }
}

}  // namespace
}  // namespace mero::updater
