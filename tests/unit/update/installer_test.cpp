// The service's installer of handed-over requests: what it accepts, what it refuses with which
// line, and what each outcome leaves in the executable's folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>

#include "installer/update_request_installer.h"
#include "swap_fixture.h"
#include "updater/sha256.h"

namespace mero::installer {
namespace {

using Names = std::vector<std::string>;

// The only host the environment accepts; a request naming another host is refused.
constexpr const char* HOST = "dl.example";
const std::string URL = "https://dl.example/downloads/mero-agent-win.exe";

// A fake running executable and a request folder.
struct Bench {
  // The request file lies in a "programdata" folder inside the fixture folder, so folder listings
  // show it beside the executable. Every logged line is collected into lines_ in order.
  Bench() {
    env_.request_file = f_.dir / "programdata" / "update-request.json";
    std::filesystem::create_directories(env_.request_file.parent_path());
    env_.download_host = HOST;
    env_.swap = f_.tools();
    env_.log = [this](std::string_view line) { lines_.emplace_back(line); };
  }

  // One pass of the installer on freshly written request text, with lines_ cleared first. Whatever
  // the outcome, the request file must be deleted.
  RequestOutcome process(const std::string& request) {
    lines_.clear();
    test::write_text(env_.request_file, request);
    const auto outcome = process_update_request(env_);
    EXPECT_FALSE(std::filesystem::exists(env_.request_file)) << "every request is consumed";
    return outcome;
  }

  // The JSON is built by plain concatenation with no escaping, so values must not contain quotes
  // or backslashes.
  std::string request(const std::string& sha256, const std::string& url = URL) {
    return R"({"url":")" + url + R"(","sha256":")" + sha256 + R"("})";
  }

  test::SwapFixture f_;
  InstallerEnvironment env_;
  Names lines_;
};

// Bench is a base class, so TEST_F bodies reach env_, f_ and lines_ directly.
class Installer : public ::testing::Test, public Bench {};

TEST_F(Installer, NoRequestNoLines) {
  // With no request file, a pass returns None and logs nothing.
  EXPECT_EQ(process_update_request(env_), RequestOutcome::None);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Installer, RefusedRequests) {
  const std::string good = updater::sha256_hex(f_.new_build);
  // One refusal covers every hash problem: 63 digits, padding, a number, or no member. Padding is
  // refused here even though install_binary accepts it.
  const std::string sha_refusal = "update request refused: update request without a valid SHA-256";
  struct Case {
    const char* name;
    std::string content;
    std::string line;  // exact, or a prefix when it ends with "..."
  };
  // Every case must log exactly one line and download nothing. The empty object and the numeric
  // url both get the url message, so the url is checked before the hash. A byte-order mark, a
  // trailing NUL, a second object and a repeated member are each treated as unreadable.
  const std::vector<Case> cases = {
      {"empty object", "{}", "update request refused: update url must be a non-empty https:// URL"},
      {"not an object", R"(["https://dl.example/downloads/mero-agent-win.exe"])",
       "update request refused: update url must be a non-empty https:// URL"},
      {"url not a string", R"({"url":5,"sha256":")" + good + R"("})",
       "update request refused: update url must be a non-empty https:// URL"},
      {"other host", request(good, "https://evil.example/downloads/mero-agent-win.exe"),
       "update request refused: the update must come from dl.example/downloads"},
      {"63-digit hash", request(good.substr(1)), sha_refusal},
      {"hash with spaces around", request(" " + good + " "), sha_refusal},
      {"hash not a string", R"({"url":")" + URL + R"(","sha256":12})", sha_refusal},
      {"no hash", R"({"url":")" + URL + R"("})", sha_refusal},
      {"second object after it", request(good) + " {}", "update request refused: unreadable update request: ..."},
      {"not JSON", "update please", "update request refused: unreadable update request: ..."},
      {"empty file", "", "update request refused: unreadable update request: ..."},
      {"binary junk", std::string("\x00\xff\xfe{\x01", 5), "update request refused: unreadable update request: ..."},
      {"megabytes", "{\"url\":\"" + std::string(3 << 20, 'a') + "\"}",
       "update request refused: unreadable update request: larger than 65536 bytes"},
      {"byte-order mark first", "\xEF\xBB\xBF" + request(good), "update request refused: unreadable update request: ..."},
      {"NUL after the object", request(good) + std::string(1, '\0'),
       "update request refused: unreadable update request: ..."},
      {"same member twice", R"({"url":"x","url":")" + URL + R"(","sha256":")" + good + R"("})",
       "update request refused: unreadable update request: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process(c.content), RequestOutcome::Refused);
    ASSERT_EQ(lines_.size(), 1u);
    // For lines ending in "...", the three dots are dropped and the rest must be a prefix. What
    // follows comes from the reader and must stay under 512 characters.
    if (c.line.ends_with("...")) {
      EXPECT_TRUE(lines_[0].starts_with(c.line.substr(0, c.line.size() - 3))) << lines_[0];
      EXPECT_LT(lines_[0].size(), 512u) << "the reader's description stays short";
    } else {
      EXPECT_EQ(lines_[0], c.line);
    }
    EXPECT_TRUE(f_.downloads.empty());
    // Only the executable and the request folder remain, so the request file was consumed.
    EXPECT_EQ(f_.folder(), (Names{"mero-agent", "programdata"}));
  }
}

TEST_F(Installer, SquattedRequestPathIsLeftAloneWithoutBlocking) {
  // Any account may create things in the request folder. None of these may stall the service (a
  // FIFO would block a plain open for reading forever), and none is followed, read or deleted: a
  // link to a folder must not make the service delete or read what lies behind it. Each is logged
  // once, however many passes find it.
  const auto target_folder = f_.dir / "target";
  std::filesystem::create_directories(target_folder);
  const auto sentinel = target_folder / "sentinel";
  test::write_text(sentinel, request(updater::sha256_hex(f_.new_build)));
  const auto& path = env_.request_file;
  struct Case {
    const char* name;
    std::function<void()> squat;
    std::string what;
  };
  // what is the word each kind of entry is described with in the refusal line.
  std::vector<Case> cases = {
      {"folder with files", [&] {
         std::filesystem::create_directories(path / "inner");
         test::write_text(path / "inner" / "x", "x");
       }, "a folder"},
      {"second name of a file", [&] { std::filesystem::create_hard_link(sentinel, path); }, "a file with 2 names"},
  };
#ifndef _WIN32
  // Windows has no FIFOs, and its links and junctions are made through the Windows API (the
  // Windows layer's request file tests).
  const auto fifo_elsewhere = f_.dir / "elsewhere.fifo";
  // A FIFO outside the request path, used as a link target. Opening it for reading would block, so
  // it must never be opened through the link.
  ASSERT_EQ(::mkfifo(fifo_elsewhere.c_str(), 0666), 0);
  const std::vector<Case> posix_cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "a device or pipe"},
      {"link to a folder", [&] { std::filesystem::create_directory_symlink(target_folder, path); }, "a link"},
      {"link to a request", [&] { std::filesystem::create_symlink(sentinel, path); }, "a link"},
      {"link to a FIFO", [&] { std::filesystem::create_symlink(fifo_elsewhere, path); }, "a link"},
      {"dangling link", [&] { std::filesystem::create_symlink(f_.dir / "missing", path); }, "a link"},
  };
  // On POSIX the FIFO and link cases run after the two portable ones.
  cases.insert(cases.end(), posix_cases.begin(), posix_cases.end());
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    c.squat();
    // symlink_status looks at the entry itself and not at a link's target, so the type compared
    // afterwards is that of the squatted name.
    const auto before = std::filesystem::symlink_status(path).type();
    EXPECT_EQ(process_update_request(env_), RequestOutcome::Refused);
    EXPECT_EQ(process_update_request(env_), RequestOutcome::Refused);
    EXPECT_EQ(lines_, Names{"update request refused: the request path is " + c.what + "; left alone"});
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before) << "left where it is";
    EXPECT_TRUE(f_.downloads.empty());
    // Only the folder case leaves a directory at the path; its contents must be untouched.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
      EXPECT_EQ(test::read_text(path / "inner" / "x"), "x") << "nothing under it is touched";
    }

    // Once its maker takes it away, the next hand-over is read as usual.
    std::filesystem::remove_all(path);
    // After the entry is removed, "{}" gets an ordinary refusal line. Earlier refusals therefore
    // do not block later requests.
    EXPECT_EQ(process("{}"), RequestOutcome::Refused);
  }
  EXPECT_EQ(test::read_text(sentinel), request(updater::sha256_hex(f_.new_build)));
  // After the hard-link case is removed, the file is back to one name, so the installer added
  // none.
  EXPECT_EQ(std::filesystem::hard_link_count(sentinel), 1u);
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::is_fifo(fifo_elsewhere));
#endif
}

TEST_F(Installer, InstallsARequestWithTheHashInCapitals) {
  std::string upper = updater::sha256_hex(f_.new_build);
  // Upper-casing the real hash still installs, so the installer compares hashes without regard to
  // case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Members in any order, unknown members and trailing white space are fine.
  const std::string content =
      R"({"extra":[1,2],"sha256":")" + upper + R"(","url":"  )" + URL + "\\t\"}\r\n\t ";

  EXPECT_EQ(process(content), RequestOutcome::Installed);
  EXPECT_EQ(lines_, (Names{"update requested: " + URL, "update installed; restarting"}));
  EXPECT_EQ(f_.downloads, Names{URL});
  EXPECT_EQ(test::read_bytes(f_.exe), f_.new_build);
  EXPECT_EQ(test::read_bytes(f_.old_exe), f_.old_build);
}

TEST_F(Installer, FailedInstallsLeaveThePreviousBuild) {
  const std::string good = updater::sha256_hex(f_.new_build);
  struct Case {
    const char* name;
    std::string sha256;
    // Each case builds its own Bench t, so a fault set by one case cannot leak into the next. The
    // TEST_F's own bench stays unused.
    std::function<void(Bench&)> arrange;
    std::string line;
    Names folder;
  };
  const std::vector<Case> cases = {
      {"hash mismatch", std::string(64, 'e'), {},
       "update failed: sha256 mismatch: expected " + std::string(64, 'e') + ", got " + good,
       {"mero-agent", "programdata"}},
      {"download fails: exe.new stays", good, [](Bench& t) { t.f_.download_error = "download failed: 404"; },
       "update failed: download failed: 404", {"mero-agent", "mero-agent.new", "programdata"}},
      {"rename refused", good,
       [](Bench& t) {
         // t is captured by reference. It outlives this lambda because it lives for the whole loop
         // body in which process runs.
         t.f_.files.rename_fault = [&t](const auto& from, const auto&) -> std::optional<updater::FileError> {
           if (from == t.f_.exe) return test::permission_denied();
           return std::nullopt;
         };
       },
       "update failed: rename active binary to .old failed: Permission denied (os error 13)", {"mero-agent", "programdata"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    if (c.arrange) c.arrange(t);
    EXPECT_EQ(t.process(t.request(c.sha256)), RequestOutcome::Failed);
    // A failure logs "update failed: " followed by install_binary's error, after the "update
    // requested" line.
    EXPECT_EQ(t.lines_, (Names{"update requested: " + URL, c.line}));
    // A failed download leaves .new behind, and a refused rename fails rather than being handed
    // over, as with the service options in the swap tests.
    EXPECT_EQ(t.f_.folder(), c.folder);
    EXPECT_EQ(test::read_bytes(t.f_.exe), t.f_.old_build);
  }
}

}  // namespace
}  // namespace mero::installer
