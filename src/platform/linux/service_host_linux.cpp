#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/error_text.h"
#include "platform/linux/service_session_linux.h"
#include "service/platform_service.h"
#include "service/service_setup.h"

namespace mero::service {

std::unique_ptr<SessionPlatform> make_platform_session_platform(
    std::optional<std::filesystem::path> executable) {
  return std::make_unique<LinuxSessionPlatform>(LinuxDisplayPaths{}, std::move(executable));
}

// On Linux the service is a supervisor run by systemd: the unit's stop (SIGTERM) is the stop
// control, and the unit's Restart=always plays the part of the service manager's recovery that
// brings the service back after an installed update.
Result<int> run_platform_service(const ServiceBody& body, const ServiceLogFn& log) {
  auto stop = make_platform_stop_event();
  if (!stop) {
    log("service failed: " + stop.error());
    return 1;
  }
  return body(**stop);
}

namespace {

// systemd's unit carries the restart policy, and the folders' owners and modes come with the
// package: nothing to set here. What is checked is the same as on Windows: a folder that is a
// link is not used, and a data folder of another account is moved aside.
class LinuxServiceSetup final : public ServiceSetup {
 public:
  Result<bool> set_recovery(const ServiceRecovery&) override { return false; }
  Result<bool> protect(const ProtectedPath&) override { return false; }

  Status use_folder(const std::filesystem::path& folder) override {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fail("create folder: " + errno_text(errno));
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text(errno));
    if (S_ISLNK(st.st_mode)) return fail(std::string("it is a link (symbolic link)"));
    if (!S_ISDIR(st.st_mode)) return fail(std::string("it is not a folder"));
    return {};
  }

  Result<ForeignCheck> set_aside_if_foreign(const std::filesystem::path& path,
                                            const std::filesystem::path& aside) override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return ForeignCheck{};
      return fail(errno_text(errno));
    }
    if (st.st_uid == 0 || st.st_uid == ::geteuid()) return ForeignCheck{};
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      return fail("belongs to uid " + std::to_string(st.st_uid) + " and could not be moved aside: " + errno_text(errno));
    }
    return ForeignCheck{true, "uid " + std::to_string(st.st_uid)};
  }

 private:
  static std::string errno_text(int error) {
    return platform::system_error_text(std::error_code(error, std::generic_category()));
  }
};

}  // namespace

std::unique_ptr<ServiceSetup> make_platform_service_setup() { return std::make_unique<LinuxServiceSetup>(); }

}  // namespace mero::service
