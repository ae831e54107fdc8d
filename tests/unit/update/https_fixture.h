// A local HTTPS file server for download tests: a throw-away certificate made with openssl and
// https_server.py serving a temporary folder on 127.0.0.1. curl trusts the certificate through
// CURL_CA_BUNDLE, which the server sets for the test's process while it runs.
//
// The server is started through posix_spawn with the system's Python: a test that needs it begins
// with MERO_NEEDS_HTTPS_SERVER(), which skips it on Windows.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#ifdef _WIN32

#define MERO_NEEDS_HTTPS_SERVER() GTEST_SKIP() << "needs the local Python HTTPS server"

namespace mero::test {

// Never made on Windows (the tests skip before): the members the tests name.
class LocalHttpsServer {
 public:
  explicit LocalHttpsServer(const std::filesystem::path&, const std::string& = "127.0.0.1") {
    throw std::logic_error("no local HTTPS server on Windows");
  }
  std::string url(const std::string&) const { return {}; }
  std::string host_and_port() const { return {}; }
};

}  // namespace mero::test

#else

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update_fixtures.h"
#include "platform/program_runner.h"

extern char** environ;

#define MERO_NEEDS_HTTPS_SERVER() static_cast<void>(0)

namespace mero::test {

class LocalHttpsServer {
 public:
  // Serves root; the certificate names host (an IP address or a DNS name).
  explicit LocalHttpsServer(const std::filesystem::path& root, const std::string& host = "127.0.0.1")
      : cert_(root.parent_path() / "cert.pem"), key_(root.parent_path() / "key.pem") {
    const std::string san = (host.find_first_not_of("0123456789.") == std::string::npos ? "IP:" : "DNS:") + host;
    auto made = updater::run_program("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                                 "/CN=" + host, "-addext", "subjectAltName=" + san, "-keyout",
                                                 key_.string(), "-out", cert_.string()});
    if (!made || made->exit_code != 0) throw std::runtime_error("openssl req failed");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string script = std::string(MERO_UPDATE_TEST_DIR) + "/https_server.py";
    std::string root_text = root.string(), cert_text = cert_.string(), key_text = key_.string();
    std::string python = "/usr/bin/python3";
    char* argv[] = {python.data(), script.data(), root_text.data(), cert_text.data(), key_text.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start the https server");
    }
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the https server did not start");
    ::setenv("CURL_CA_BUNDLE", cert_.c_str(), 1);
  }

  ~LocalHttpsServer() {
    ::unsetenv("CURL_CA_BUNDLE");
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string host_and_port() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path cert_, key_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace mero::test

#endif
