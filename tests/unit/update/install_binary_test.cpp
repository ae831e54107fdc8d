// The executable swap on a fake running executable: every step's outcome on the folder, and the
// differences between the agent's and the service's calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "https_fixture.h"
#include "swap_fixture.h"
#include "updater/download.h"
#include "updater/install_binary.h"
#include "updater/sha256.h"

namespace mero::updater {
namespace {

using test::SwapFixture;
using Names = std::vector<std::string>;

// Agent setup: a refused rename of the running executable becomes a HandOver outcome instead of an
// error, and a failed download is deleted. No expected hash is set, so tests that need one add it.
SwapOptions agent_options() {
  SwapOptions o;
  o.url = "https://dl.example/downloads/mero-agent-win.exe";
  o.on_rename_refused = RenameRefused::HandOver;
  o.keep_new_after_failed_download = false;
  return o;
}

// Service setup: the given hash is required, a refused rename is a plain failure, and a failed
// download stays as the .new file. The failure cases below check that the .new file is still
// there.
SwapOptions service_options(std::string sha256) {
  SwapOptions o;
  o.url = "https://dl.example/downloads/mero-agent-win.exe";
  o.expected_sha256 = std::move(sha256);
  o.on_rename_refused = RenameRefused::Fail;
  o.keep_new_after_failed_download = true;
  return o;
}

TEST(InstallBinary, SwapLeavesNewExeAndOldOne) {
  SwapFixture f;
  // Leftovers of an earlier attempt are replaced.
  test::write_file(f.new_exe, test::bytes_of("stale download"));
  test::write_file(f.old_exe, test::bytes_of("older build"));
  auto options = agent_options();
  // The padded hash still leads to Swapped, so white space around the agent's expected hash is
  // accepted.
  options.expected_sha256 = "  " + sha256_hex(f.new_build) + " ";
  // The new build gets the running executable's permissions (a download comes without them). On
  // Windows the folder's inherited rights apply, and the mode bits say only "read-only".
#ifndef _WIN32
  std::filesystem::permissions(f.exe, std::filesystem::perms(0750));
#endif
  std::vector<uint8_t> exe_when_reported;
  options.before_swap = [&] { exe_when_reported = test::read_bytes(f.exe); };

  const auto result = install_binary(options, f.tools());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->kind, SwapOutcome::Kind::Swapped);
  EXPECT_EQ(test::read_bytes(f.exe), f.new_build);
  EXPECT_EQ(test::read_bytes(f.old_exe), f.old_build);
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(f.exe).permissions(), std::filesystem::perms(0750));
#endif
  EXPECT_EQ(exe_when_reported, f.old_build);  // reported before the running executable was touched
  EXPECT_EQ(f.folder(), (Names{"mero-agent", "mero-agent.old"}));
  // Exactly two renames, in this order: the running file moves to .old first, and only then does
  // .new take its name.
  EXPECT_EQ(f.files.renames, (Names{"mero-agent -> mero-agent.old", "mero-agent.new -> mero-agent"}));
}

TEST(InstallBinary, FailuresBeforeTheSwapLeaveTheRunningExecutable) {
  // Each case gives options, an optional change to the fixture, the exact error (empty for the
  // hash case) and the folder listing expected afterwards.
  struct Case {
    const char* name;
    SwapOptions options;
    std::function<void(SwapFixture&)> arrange;
    std::string error;
    Names folder;
  };
  const std::vector<Case> cases = {
      {"agent: failed download is deleted", agent_options(), [](SwapFixture& f) { f.download_error = "download failed: 404"; },
       "download failed: 404", {"mero-agent"}},
      {"service: failed download is kept", service_options(std::string(64, 'a')),
       [](SwapFixture& f) { f.download_error = "download failed: 404"; }, "download failed: 404",
       {"mero-agent", "mero-agent.new"}},
      {"too small", agent_options(), [](SwapFixture& f) { f.new_build = test::elf_image(MIN_BINARY_SIZE - 1); },
       "downloaded file too small (262143 bytes < 262144)", {"mero-agent"}},
      {"not an executable of this platform", agent_options(), [](SwapFixture& f) { f.new_build = test::pe_image(); },
       "downloaded file is not an ELF binary (missing ELF header)", {"mero-agent"}},
      {"hash mismatch", service_options(std::string(64, 'A')), {},
       "", {"mero-agent"}},  // error text checked below
      {"no running executable", agent_options(), [](SwapFixture& f) { f.files.exe.reset(); },
       "current_exe failed: No such file or directory (os error 2)", {"mero-agent"}},
      {"service stopping", [] {
         // The abandon callback answers true at once, so install_binary gives up with
         // UPDATE_ABANDONED before the folder changes.
         auto o = agent_options();
         o.abandon = [] { return true; };
         return o;
       }(), {}, UPDATE_ABANDONED, {"mero-agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapFixture f;
    // Cases that need no change leave arrange empty. Calling an empty std::function would throw,
    // hence the check.
    if (c.arrange) c.arrange(f);
    bool reported = false;
    auto options = c.options;
    // Every case here must fail before this callback is reached.
    options.before_swap = [&] { reported = true; };

    const auto result = install_binary(options, f.tools());
    ASSERT_FALSE(result.ok());
    // The hash-mismatch text depends on this fixture's build, so it is built here: the lower-cased
    // expected hash, then the real hash of f.new_build.
    const std::string expected =
        c.error.empty() ? "sha256 mismatch: expected " + std::string(64, 'a') + ", got " + sha256_hex(f.new_build) : c.error;
    EXPECT_EQ(result.error(), expected);
    EXPECT_FALSE(reported);
    EXPECT_EQ(f.folder(), c.folder);
    EXPECT_EQ(test::read_bytes(f.exe), f.old_build);
    // No case renames anything, because each failure comes before the first rename.
    EXPECT_TRUE(f.files.renames.empty());
  }
}

TEST(InstallBinary, RefusedRenameHandsOverOnlyForTheAgent) {
  struct Case {
    const char* name;
    SwapOptions options;
    updater::FileError fault;
    // Empty error means the case expects a HandOver outcome.
    std::string error;  // empty: handed over
  };
  const std::vector<Case> cases = {
      {"agent, access denied", agent_options(), test::permission_denied(), ""},
      {"agent, another error", agent_options(), test::device_busy(),
       "rename active binary to .old failed: Device or resource busy (os error 16)"},
      {"service, access denied", service_options(""), test::permission_denied(),
       "rename active binary to .old failed: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapFixture f;
    auto options = c.options;
    // service_options("") sets the optional hash to an empty string. It is replaced with the real
    // hash so the download check passes and the rename is reached. The agent cases leave it unset
    // and skip the check.
    if (options.expected_sha256) options.expected_sha256 = sha256_hex(f.new_build);
    // Only renames whose source is the running executable fail with the case's error. Every other
    // rename goes through.
    f.files.rename_fault = [&](const auto& from, const auto&) -> std::optional<FileError> {
      if (from == f.exe) return c.fault;
      return std::nullopt;
    };

    const auto result = install_binary(options, f.tools());
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->kind, SwapOutcome::Kind::HandOver);
      // A hand-over still reports the hash of the downloaded build, even though the agent gave no
      // expected hash.
      EXPECT_EQ(result->sha256, sha256_hex(f.new_build));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
    // In all three cases the .new download is gone afterwards, whether the rename was handed over
    // or failed.
    EXPECT_EQ(f.folder(), Names{"mero-agent"});
    EXPECT_EQ(test::read_bytes(f.exe), f.old_build);
  }
}

// The second rename (.new into place) fails. The code then renames .old back, as the third
// recorded rename shows, leaving neither .old nor .new.
TEST(InstallBinary, FailedFinalRenameRestoresThePreviousBuild) {
  SwapFixture f;
  f.files.rename_fault = [&](const auto& from, const auto&) -> std::optional<FileError> {
    if (from == f.new_exe) return test::device_busy();
    return std::nullopt;
  };
  const auto result = install_binary(agent_options(), f.tools());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "swap new binary into place failed: Device or resource busy (os error 16)");
  EXPECT_EQ(f.files.renames,
            (Names{"mero-agent -> mero-agent.old", "mero-agent.new -> mero-agent", "mero-agent.old -> mero-agent"}));
  EXPECT_EQ(f.folder(), Names{"mero-agent"});
  EXPECT_EQ(test::read_bytes(f.exe), f.old_build);
}

TEST(InstallBinary, AFreshDownloadHeldByAnotherProgramIsTriedAgainForAWhile) {
  // A virus scanner reading exe.new keeps it from being renamed for a moment (a sharing
  // violation); a hold that outlasts the limit ends the update with the system's own text and
  // the previous build back in place. Other errors are not tried again (see above).
  struct Case {
    const char* name;
    int busy_tries;  // how many renames of exe.new fail before it is free
    bool swapped;
  };
  // Tries that fit within the limit: one immediate try plus one after each whole step. For a limit
  // of ten steps this gives 11. "Free at the last try" then fails 10 times and waits exactly the
  // limit; "held for longer" fails all 11 and gives up.
  const int tries_within_limit = static_cast<int>(NEW_BINARY_BUSY_LIMIT / NEW_BINARY_RETRY_STEP) + 1;
  const std::vector<Case> cases = {
      {"held for a moment", 3, true},
      {"free at the last try", tries_within_limit - 1, true},
      {"held for longer", tries_within_limit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapFixture f;
    int busy = c.busy_tries;
    // Only the first busy_tries renames of .new fail, each with a sharing violation. After that
    // they succeed.
    f.files.rename_fault = [&](const auto& from, const auto&) -> std::optional<FileError> {
      if (from == f.new_exe && busy > 0) {
        --busy;
        return test::sharing_violation();
      }
      return std::nullopt;
    };
    // A process ended during a wait (a shutdown) must leave a build at the executable's name.
    bool build_in_place_while_waiting = true;
    // The check runs at every wait. It requires the previous build to sit at the executable's name
    // during each wait, whatever renames come before or after it.
    f.clock.on_sleep([&](auto) {
      build_in_place_while_waiting = build_in_place_while_waiting && std::filesystem::exists(f.exe) &&
                                     test::read_bytes(f.exe) == f.old_build;
    });
    const auto result = install_binary(agent_options(), f.tools());
    EXPECT_TRUE(build_in_place_while_waiting);
    std::chrono::milliseconds waited{0};
    // waited is the sum of every sleep the clock recorded during the call.
    for (const auto sleep : f.clock.sleeps()) waited += sleep;
    EXPECT_LE(waited, NEW_BINARY_BUSY_LIMIT);
    if (c.swapped) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(test::read_bytes(f.exe), f.new_build);
      // Each busy try costs exactly one step; for example, 3 busy tries mean 3 steps waited.
      EXPECT_EQ(waited, NEW_BINARY_RETRY_STEP * c.busy_tries);
    } else {
      ASSERT_FALSE(result.ok());
      // The error carries the system's sharing-violation text itself, after the usual prefix.
      EXPECT_EQ(result.error(), "swap new binary into place failed: " + test::sharing_violation().text);
      EXPECT_EQ(f.folder(), Names{"mero-agent"});
      EXPECT_EQ(test::read_bytes(f.exe), f.old_build);
    }
  }
}

TEST(InstallBinary, AnOldBuildThatCannotBeDeletedIsPutAsideAndDoesNotBlockTheSwap) {
  // A ".old" that will not go (on Windows the image the service still runs from; here a folder
  // with something in it) moves to a free name beside it.
  SwapFixture f;
  // A folder with a file inside sits at the .old name and cannot be deleted as a file, so the code
  // must rename it away.
  std::filesystem::create_directories(f.old_exe / "in-use");
  // With .old.1 taken, the first recorded rename shows .old.2 chosen as the free name.
  test::write_file(f.dir / "mero-agent.old.1", std::vector<uint8_t>{1});  // taken by an earlier one
  const auto result = install_binary(agent_options(), f.tools());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(f.files.renames, (Names{"mero-agent.old -> mero-agent.old.2", "mero-agent -> mero-agent.old",
                                    "mero-agent.new -> mero-agent"}));
  EXPECT_EQ(test::read_bytes(f.exe), f.new_build);
  EXPECT_EQ(test::read_bytes(f.old_exe), f.old_build);
  // The set-aside folder is moved whole, contents included.
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "mero-agent.old.2" / "in-use"));
}

TEST(InstallBinary, HugeDownloadIsRefusedUnread) {
  test::TempDir dir;
  const auto path = dir / "huge";
  { std::ofstream(path) << ""; }
  // Resizing makes the file one byte over MAX_BINARY_SIZE without writing any data.
  std::filesystem::resize_file(path, MAX_BINARY_SIZE + 1);  // sparse: costs no disk
  FileSystemSwapFiles files;
  // read_all gets the limit and refuses the oversized file. Its error text names the limit.
  const auto read = files.read_all(path, MAX_BINARY_SIZE);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "file larger than 268435456 bytes");
}

// The real download step against a local HTTPS server, with the checks that follow it.
class InstallFromServer : public ::testing::Test {
 protected:
  // Only the download member is replaced, with the real download_file, so requests reach the local
  // server. The fixture's file layer and checks stay in place.
  InstallFromServer() {
    std::filesystem::create_directories(root_);
    tools_.download = [](const std::string& url, const std::filesystem::path& dest) { return download_file(url, dest); };
  }
  void serve(const std::string& name, const std::vector<uint8_t>& bytes) { test::write_file(root_ / name, bytes); }

  // Members initialize in declaration order. root_ and tools_ are built from f_, so f_ must stay
  // declared first.
  SwapFixture f_;
  std::filesystem::path root_ = f_.dir / "www";
  SwapTools tools_ = f_.tools();
};

TEST_F(InstallFromServer, DownloadOutcomes) {
  MERO_NEEDS_HTTPS_SERVER();
  // Three bytes over the minimum, so the size check passes.
  const auto good = test::elf_image(MIN_BINARY_SIZE + 3);
  serve("good.exe", good);
  serve("small.exe", test::elf_image(MIN_BINARY_SIZE - 1));
  test::LocalHttpsServer server(root_);

  struct Case {
    const char* path;
    std::optional<std::string> sha256;
    std::string error_prefix;  // empty: success
  };
  // The cases run in order on one fixture, and the three failures expect the old build still in
  // place. The single success therefore has to come last. The missing file fails inside the
  // download step, and only its message prefix is fixed.
  const std::vector<Case> cases = {
      {"/missing.exe", std::nullopt, "powershell download spawn failed: "},
      {"/small.exe", std::nullopt, "downloaded file too small (262143 bytes < 262144)"},
      {"/good.exe", std::string(64, '0'), "sha256 mismatch: expected " + std::string(64, '0') + ", got " + sha256_hex(good)},
      {"/good.exe", sha256_hex(good), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto options = agent_options();
    options.url = server.url(c.path);
    options.expected_sha256 = c.sha256;
    const auto result = install_binary(options, tools_);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(test::read_bytes(f_.exe), good);
      EXPECT_EQ(test::read_bytes(f_.old_exe), f_.old_build);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
      EXPECT_EQ(test::read_bytes(f_.exe), f_.old_build);
      // After every failure no .new remains, matching keep_new_after_failed_download = false in
      // the agent options.
      EXPECT_FALSE(std::filesystem::exists(f_.new_exe));
    }
  }
}

}  // namespace
}  // namespace mero::updater
