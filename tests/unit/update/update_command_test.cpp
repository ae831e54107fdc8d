// The "update" and "install" commands: admission, the two routes, the status messages in order
// and the request file, on a fake running executable and a socket pair standing in for the server.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "swap_fixture.h"
#include "update_command/update_command.h"
#include "update_command/update_request_writer.h"
#include "updater/sha256.h"

namespace mero::update_command {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr const char* HOST = "dl.example";
const std::string URL = "https://dl.example/downloads/mero-agent-win.exe";

// The server's end of the connection: reads the agent's frames.
class ServerEnd {
 public:
  // The pair is two connected ends: the agent writes frames through the ServerWriter on the first,
  // and the test reads them from the second.
  ServerEnd() {
    auto pair = net::stream_pair();
    writer_ = std::make_shared<ServerWriter>(std::move(pair->first));
    peer_ = std::move(pair->second);
  }
  ServerWriterRef writer() const { return writer_; }

  // Every JSON message sent so far, as text.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // wait_readable(0ms) polls without waiting, so only frames already written are read. Each call
    // consumes what it reads, so the next call returns only later frames.
    while (peer_.wait_readable(0ms)) {
      uint8_t header[5];
      if (!read_exact(header, 5)) break;
      // A frame is a flag byte, which must be 0, then a 4-byte big-endian payload length: header
      // bytes 00 00 00 01 02 give n = 258.
      const uint32_t n = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) | header[4];
      std::string payload(n, '\0');
      if (!read_exact(reinterpret_cast<uint8_t*>(payload.data()), n)) break;
      EXPECT_EQ(header[0], 0);
      out.push_back(payload);
    }
    return out;
  }

 private:
  // read_some may return fewer bytes than asked, so it loops; an error or end of stream returns
  // false, which ends messages() early.
  bool read_exact(uint8_t* data, std::size_t size) {
    while (size > 0) {
      auto n = peer_.read_some({data, size});
      if (!n || *n == 0) return false;
      data += *n;
      size -= *n;
    }
    return true;
  }

  ServerWriterRef writer_;
  net::TcpStream peer_;
};

// Builds the expected JSON with "detail" before "update"; detail is not escaped, so it must hold
// no quote or backslash.
std::string status(const std::string& state, const std::string& detail) {
  return R"({"detail":")" + detail + R"(","update":")" + state + R"("})";
}

class UpdateCommand : public ::testing::Test {
 public:
  // exit_process records the code instead of ending the test. spawn queues the update body so it
  // runs only in run_jobs. update_busy is one flag shared by every session that uses env_. The
  // swap tools sleep on f_'s clock, while clock_ is the command's own.
  UpdateCommand() {
    env_.download_host = HOST;
    env_.swap = f_.tools();
    env_.request_file = f_.dir / "programdata" / "Mero" / "update-request.json";
    env_.process_id = 4242;
    env_.clock = &clock_;
    env_.exit_process = [this](int code) { exit_codes_.push_back(code); };
    env_.spawn = [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
    env_.update_busy = std::make_shared<std::atomic<bool>>(false);
    session_.stream_running = std::make_shared<std::atomic<bool>>(true);
    session_.writer = server_.writer();
  }

  // Runs jobs first in, first out until none are left, including any a job queues itself; moving
  // the job out before pop_front keeps it alive while it runs.
  void run_jobs() {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
    }
  }

  // Makes the executable's folder one nobody can create files in: its "folder" is a plain file.
  void make_folder_unwritable() {
    // Any path under a regular file cannot be created, and current_executable now reports such a
    // path.
    const auto blocker = f_.dir / "blocker";
    test::write_text(blocker, "");
    f_.files.exe = blocker / "mero-agent";
  }

  test::SwapFixture f_;
  test::FakeClock clock_;
  test::LogCapture log_;
  ServerEnd server_;
  UpdateEnvironment env_;
  UpdateSession session_;
  std::deque<std::function<void()>> jobs_;
  std::vector<int> exit_codes_;
};

TEST_F(UpdateCommand, SelfSwapReportsInOrderThenExits) {
  handle_update(Command::Update{"  " + URL + " ", std::nullopt}, session_, env_);
  // The flag is set at admission, before the job runs, so a request arriving in between is
  // refused.
  EXPECT_TRUE(env_.update_busy->load());
  run_jobs();

  EXPECT_EQ(server_.messages(), (Names{status("downloading", URL), status("swapping", "replacing binary"),
                                       status("restarting", "binary updated; exiting for service respawn")}));
  EXPECT_EQ(f_.downloads, Names{URL});
  EXPECT_EQ(test::read_bytes(f_.exe), f_.new_build);
  EXPECT_EQ(test::read_bytes(f_.old_exe), f_.old_build);
  EXPECT_EQ(f_.folder(), (Names{"mero-agent", "mero-agent.old"}));  // no write probe left behind
  EXPECT_FALSE(session_.stream_running->load());
  // The command itself waits once, 600 ms, before it exits.
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>{600ms});
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_TRUE(env_.update_busy->load());  // stays set on the way out
}

TEST_F(UpdateCommand, UpdateWithoutUrlUsesTheDefault) {
  handle_update(Command::Update{std::nullopt, std::nullopt}, session_, env_);
  // Refused before its URL is looked at, so the busy reply is sent before anything the queued job
  // sends.
  handle_update(Command::Update{std::string(" "), std::nullopt}, session_, env_);  // refused: busy
  run_jobs();
  EXPECT_EQ(f_.downloads, Names{URL});
  EXPECT_EQ(server_.messages().front(), status("busy", "update already in progress"));
}

TEST_F(UpdateCommand, SecondUpdateOnTheConnectionIsBusy) {
  handle_update(Command::Update{URL, std::nullopt}, session_, env_);
  handle_update(Command::Update{URL, std::nullopt}, session_, env_);
  EXPECT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(server_.messages(), Names{status("busy", "update already in progress")});
  EXPECT_EQ(log_.messages(), Names{"Update already in progress, ignoring duplicate request"});
}

TEST_F(UpdateCommand, AnUpdateFromAnotherConnectionIsBusyWhileOneRuns) {
  // A reconnect during a long download must not start a second update on the same side files.
  ServerEnd second;
  // A second session with its own writer; busy state lives in env_, not in the session, so both
  // its requests are refused.
  const UpdateSession other{std::make_shared<std::atomic<bool>>(false), second.writer()};
  handle_update(Command::Update{URL, std::nullopt}, session_, env_);
  handle_install(Command::Install{URL, "", "pkg"}, other, env_);
  handle_update(Command::Update{URL, std::nullopt}, other, env_);
  EXPECT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(second.messages(), (Names{status("busy", "update already in progress"),
                                       status("busy", "update already in progress")}));
  EXPECT_TRUE(server_.messages().empty());

  // Once the first one has failed, the other connection may start one.
  f_.download_error = "download failed: 404";
  // The failed download clears the busy flag for every connection; the queue is empty after
  // run_jobs, so the size checked next counts only the new job.
  run_jobs();
  handle_update(Command::Update{URL, std::nullopt}, other, env_);
  EXPECT_EQ(jobs_.size(), 1u);
  EXPECT_TRUE(second.messages().empty());
}

TEST_F(UpdateCommand, FailuresReportOnceAndFreeTheConnection) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    std::function<void(UpdateCommand&)> arrange;
    std::string error;
    bool downloaded;
  };
  const std::vector<Case> cases = {
      {"other host", std::string("https://evil.example/downloads/mero-agent-win.exe"), std::nullopt, {},
       "the update must come from dl.example/downloads", false},
      {"sub-folder", URL.substr(0, URL.size() - 4) + "/x.exe", std::nullopt, {},
       "the update must be a mero-agent-win .exe on dl.example/downloads", false},
      {"no executable path", URL, std::nullopt, [](UpdateCommand& t) { t.f_.files.exe.reset(); },
       "current_exe failed: No such file or directory (os error 2)", false},
      {"download fails", URL, std::nullopt, [](UpdateCommand& t) { t.f_.download_error = "download failed: 404"; },
       "download failed: 404", true},
      {"hash mismatch", URL, std::string(64, 'f'), {}, "", true},
      {"hand-over without hash", URL, std::nullopt, [](UpdateCommand& t) { t.make_folder_unwritable(); },
       "the service installs an update only with its SHA-256", false},
      // Only "install" drops a blank hash; an "update" checks what it was given.
      {"hash of spaces only", URL, std::string("   "), {},
       "sha256 mismatch: expected , got " + updater::sha256_hex(f_.new_build), true},
      {"hand-over with a short hash", URL, std::string(63, 'a'), [](UpdateCommand& t) { t.make_folder_unwritable(); },
       "the service installs an update only with its SHA-256", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateCommand& t = *this;
    t.f_.files.exe = t.f_.exe;
    t.f_.download_error.reset();
    t.f_.downloads.clear();
    t.log_.clear();
    (void)t.server_.messages();
    if (c.arrange) c.arrange(t);

    // Called directly, past handle_update's admission; a failure must still leave update_busy
    // false.
    start_update(c.url, c.sha256, session_, env_);
    run_jobs();

    const std::string error =
        c.error.empty() ? "sha256 mismatch: expected " + std::string(64, 'f') + ", got " + updater::sha256_hex(f_.new_build)
                        : c.error;
    auto sent = server_.messages();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), status("fail", error));
    // "downloading" comes before the failure only once a download started; URL, path and hand-over
    // checks fail before it.
    EXPECT_EQ(sent.size(), c.downloaded ? 2u : 1u);  // "downloading" first when the download started
    EXPECT_EQ(log_.messages(), Names{"Self-update failed: " + error});
    EXPECT_NE(log_.lines().at(0).find("WARN"), std::string::npos);
    EXPECT_EQ(f_.downloads.size(), c.downloaded ? 1u : 0u);
    EXPECT_FALSE(env_.update_busy->load());
    EXPECT_TRUE(exit_codes_.empty());
    // The running executable is untouched and no ".new" is left, even where a download wrote one.
    EXPECT_EQ(test::read_bytes(f_.exe), f_.old_build);
    EXPECT_FALSE(std::filesystem::exists(f_.new_exe));
  }
}

TEST_F(UpdateCommand, UnwritableFolderHandsOverWithTheHashInLowerCase) {
  make_folder_unwritable();
  std::string upper(64, 'A');
  upper.replace(0, 4, "09Fe");
  std::string lower(64, 'a');
  lower.replace(0, 4, "09fe");

  // The URL carries a tab and a newline and the hash a space and mixed case; the request holds
  // both trimmed, with "09Fe" lowered to "09fe".
  start_update("\t" + URL + "\n", " " + upper, session_, env_);
  run_jobs();

  EXPECT_EQ(server_.messages(), Names{status("handed", "the Mero service installs it and restarts the agent")});
  EXPECT_EQ(test::read_text(env_.request_file), R"({"sha256":")" + lower + R"(","url":")" + URL + R"("})");
  // With a hash already given, the hand-over downloads nothing.
  EXPECT_TRUE(f_.downloads.empty());
  EXPECT_FALSE(env_.update_busy->load());
  EXPECT_TRUE(exit_codes_.empty());
  // Nothing but the request is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env_.request_file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(UpdateCommand, RefusedRenameHandsOverWithTheComputedHash) {
  // Only the rename that moves the running executable aside is refused.
  f_.files.rename_fault = [this](const auto& from, const auto&) -> std::optional<updater::FileError> {
    if (from == f_.exe) return test::permission_denied();
    return std::nullopt;
  };
  // An old request is replaced.
  std::filesystem::create_directories(env_.request_file.parent_path());
  test::write_text(env_.request_file, "old request that is longer than the new one ......................................");

  start_update(URL, std::nullopt, session_, env_);
  run_jobs();

  EXPECT_EQ(server_.messages(), (Names{status("downloading", URL), status("swapping", "replacing binary"),
                                       status("handed", "the Mero service installs it and restarts the agent")}));
  // The request carries the digest computed from the downloaded bytes.
  EXPECT_EQ(test::read_text(env_.request_file),
            update_request_json(updater::sha256_hex(f_.new_build), URL));
  // Only the executable and the request folder remain: the downloaded ".new" is removed and no
  // ".old" is made.
  EXPECT_EQ(f_.folder(), (Names{"mero-agent", "programdata"}));
  EXPECT_EQ(test::read_bytes(f_.exe), f_.old_build);
  EXPECT_FALSE(env_.update_busy->load());
  EXPECT_TRUE(exit_codes_.empty());
}

TEST_F(UpdateCommand, InstallTakesOnlyExecutables) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {URL, true},
      {URL.substr(0, URL.size() - 4) + ".EXE ", true},
      {URL.substr(0, URL.size() - 4) + ".eXe", true},
      {URL.substr(0, URL.size() - 4) + ".msi", false},
      {URL.substr(0, URL.size() - 4) + ".exe.zip", false},
      {"", false},
      {"exe", false},
  };
  // ".EXE " and ".eXe" pass, so the suffix is compared ignoring case after the trailing space is
  // trimmed. Each accepted install sets the busy flag and queues a job, hence the resets before
  // each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(install_url_names_executable(c.url), c.accepted);
    env_.update_busy->store(false);
    jobs_.clear();
    handle_install(Command::Install{c.url, "", "pkg"}, session_, env_);
    EXPECT_EQ(jobs_.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(env_.update_busy->load(), c.accepted);
  }
  // A refused install sends nothing to the server.
  EXPECT_TRUE(server_.messages().empty());
}

TEST_F(UpdateCommand, InstallIgnoresABlankHash) {
  // A blank hash is no hash: the download is not checked against it and the swap goes ahead.
  handle_install(Command::Install{URL, "   ", "pkg"}, session_, env_);
  run_jobs();
  // Reaching "restarting" shows the swap went ahead with the unchecked download.
  EXPECT_EQ(server_.messages().back(), status("restarting", "binary updated; exiting for service respawn"));
}

TEST(WriteProbe, IsNamedAfterTheProcessAndRemoved) {
  test::TempDir dir;
  // A folder in the way of one probe name shows which name the probe uses.
  std::filesystem::create_directories(dir / ".mero-write-probe-77");
  EXPECT_FALSE(folder_is_writable(dir.path(), 77));
  EXPECT_TRUE(folder_is_writable(dir.path(), 78));
  // A successful probe removes its file.
  EXPECT_FALSE(std::filesystem::exists(dir / ".mero-write-probe-78"));
  EXPECT_FALSE(folder_is_writable(dir / "missing", 78));
  // A missing folder and an empty path give false rather than an error.
  EXPECT_FALSE(folder_is_writable({}, 78));
}

TEST(WriteUpdateRequest, ChecksAndErrors) {
  test::TempDir dir;
  const auto file = dir / "a" / "b" / "update-request.json";
  const std::string hash(64, 'c');
  // The URL is checked first; the hash must be exactly 64 hex characters, so 65 characters and a
  // 'g' both fail.
  EXPECT_EQ(write_update_request("http://dl.example/x", hash, file, HOST).error(),
            "update url must be a non-empty https:// URL");
  EXPECT_EQ(write_update_request(URL, hash + "c", file, HOST).error(), "the service installs an update only with its SHA-256");
  EXPECT_EQ(write_update_request(URL, std::string(63, 'c') + "g", file, HOST).error(),
            "the service installs an update only with its SHA-256");
  ASSERT_TRUE(write_update_request(URL, hash, file, HOST).ok());  // missing parents are created
  EXPECT_EQ(test::read_text(file), R"({"sha256":")" + hash + R"(","url":")" + URL + R"("})");

  test::write_text(dir / "plain", "");
  // The parent is a plain file, so folder creation fails with its own prefix.
  const auto blocked = write_update_request(URL, hash, dir / "plain" / "update-request.json", HOST);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("make update folder: ")) << blocked.error();

  // The target name is taken by a non-empty folder, so the write itself fails.
  std::filesystem::create_directories(dir / "taken" / "update-request.json" / "x");
  const auto occupied = write_update_request(URL, hash, dir / "taken" / "update-request.json", HOST);
  ASSERT_FALSE(occupied.ok());
  EXPECT_TRUE(occupied.error().starts_with("write update request: ")) << occupied.error();
  // One entry left: nothing else is created beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "taken"), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace mero::update_command
