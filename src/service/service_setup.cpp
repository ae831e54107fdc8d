#include "service/service_setup.h"

#include <fmt/format.h>

#include <array>

#include "platform/host.h"

namespace mero::service {

std::vector<ProtectedPath> brenix_rights(const std::filesystem::path& brenix, const std::filesystem::path& service_log) {
  const AccessRule system{Trustee::System, Access::FullControl, Scope::ThisFile};
  const AccessRule admins{Trustee::Administrators, Access::FullControl, Scope::ThisFile};
  return {
      {brenix / "device-id", false, {system, admins, {Trustee::Users, Access::Modify, Scope::ThisFile}}},
      {service_log, false, {system, admins}},
  };
}

std::vector<ProtectedPath> program_data_rights(const std::filesystem::path& folder) {
  return {{folder, true,
           {{Trustee::System, Access::FullControl, Scope::FolderAndContents},
            {Trustee::Administrators, Access::FullControl, Scope::FolderAndContents},
            {Trustee::Users, Access::AddFiles, Scope::FolderOnly},
            {Trustee::CreatorOwner, Access::Modify, Scope::NewFiles}}}};
}

std::string random_aside_token() {
  std::array<uint8_t, 4> bytes{};
  if (!platform::fill_random(bytes)) return "0";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

namespace {

std::string seconds_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{} s", delay.count() / 1000);
  return fmt::format("{} ms", delay.count());
}

// True when the path may be used; a refusal is logged.
bool apply(ServiceSetup& setup, const ProtectedPath& path, const ServiceLogFn& log) {
  const auto done = setup.protect(path);
  if (done) return true;
  log(fmt::format("rights of {} not set: {}", platform::path_text(path.path), done.error()));
  return false;
}

// True when the folder is now free of anything another account made there.
bool set_aside_foreign(ServiceSetup& setup, const std::filesystem::path& folder, const ServiceLogFn& log,
                       const std::function<std::string()>& aside_token) {
  auto aside = folder;
  aside += ".foreign-" + aside_token();
  const auto checked = setup.set_aside_if_foreign(folder, aside);
  if (!checked) {
    log(fmt::format("{} not used: {}", platform::path_text(folder), checked.error()));
    return false;
  }
  if (checked->moved) {
    log(fmt::format("{} belonged to {}: moved aside to {}", platform::path_text(folder), checked->owner,
                    platform::path_text(aside)));
  }
  return true;
}

}  // namespace

PreparedFolders prepare_service(ServiceSetup& setup, const std::filesystem::path& brenix,
                                const std::filesystem::path& program_data, const std::filesystem::path& service_log,
                                const ServiceLogFn& log, const std::function<std::string()>& aside_token) {
  PreparedFolders prepared;
  const ServiceRecovery recovery;
  if (const auto set = setup.set_recovery(recovery); !set) {
    log("recovery actions not set: " + set.error());
  } else if (*set) {
    std::string delays;
    for (const auto delay : recovery.restart_delays) delays += (delays.empty() ? "" : ", ") + seconds_text(delay);
    log("recovery actions set: restart after " + delays);
  }

  // The point-of-sale software's folder: made when missing, never a link, its rights untouched.
  if (const auto used = setup.use_folder(brenix); !used) {
    prepared.brenix = false;
    log(fmt::format("{} not used: {}", platform::path_text(brenix), used.error()));
  } else {
    // A log whose own rights are not set (a hard link or folder in its place, a file the service
    // may not take over) would be opened with whatever the folder passes on, which may let users
    // open and hold it: the log goes to the data folder instead.
    for (const auto& path : brenix_rights(brenix, service_log)) {
      if (!apply(setup, path, log) && path.path == service_log) prepared.brenix = false;
    }
  }

  prepared.program_data = set_aside_foreign(setup, program_data, log, aside_token);
  if (prepared.program_data) {
    for (const auto& path : program_data_rights(program_data)) prepared.program_data = apply(setup, path, log);
  }
  return prepared;
}

}  // namespace mero::service
