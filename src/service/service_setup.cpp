#include "service/service_setup.h"

#include <fmt/format.h>

namespace mero::service {

namespace {

// SYSTEM and the Administrators in full, then the one rule for the Users.
std::vector<AccessRule> admin_rules_and(AccessRule users) {
  return {{Trustee::System, Access::FullControl, Scope::FolderAndContents},
          {Trustee::Administrators, Access::FullControl, Scope::FolderAndContents},
          users};
}

}  // namespace

std::vector<ProtectedPath> brenix_rights(const std::filesystem::path& brenix, const std::filesystem::path& service_log) {
  return {
      {brenix, true, admin_rules_and({Trustee::Users, Access::Read, Scope::FolderAndContents})},
      // The device identity, which the agent writes in the signed-in user's name.
      {brenix / "device-id", false, admin_rules_and({Trustee::Users, Access::Modify, Scope::ThisFile})},
      {service_log, false, admin_rules_and({Trustee::Users, Access::Read, Scope::ThisFile})},
  };
}

std::vector<ProtectedPath> program_data_rights(const std::filesystem::path& folder) {
  return {{folder, true,
           {{Trustee::System, Access::FullControl, Scope::FolderAndContents},
            {Trustee::Administrators, Access::FullControl, Scope::FolderAndContents},
            {Trustee::Users, Access::AddFiles, Scope::FolderOnly},
            {Trustee::CreatorOwner, Access::Modify, Scope::NewFiles}}}};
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
  log(fmt::format("rights of {} not set: {}", path.path.string(), done.error()));
  return false;
}

}  // namespace

PreparedFolders prepare_service(ServiceSetup& setup, const std::filesystem::path& brenix,
                                const std::filesystem::path& program_data, const std::filesystem::path& service_log,
                                const ServiceLogFn& log) {
  PreparedFolders prepared;
  const ServiceRecovery recovery;
  if (const auto set = setup.set_recovery(recovery); !set) {
    log("recovery actions not set: " + set.error());
  } else if (*set) {
    std::string delays;
    for (const auto delay : recovery.restart_delays) delays += (delays.empty() ? "" : ", ") + seconds_text(delay);
    log("recovery actions set: restart after " + delays);
  }

  const auto brenix_paths = brenix_rights(brenix, service_log);
  prepared.brenix = apply(setup, brenix_paths.front(), log);
  if (prepared.brenix) {
    for (std::size_t i = 1; i < brenix_paths.size(); ++i) (void)apply(setup, brenix_paths[i], log);
  }
  for (const auto& path : program_data_rights(program_data)) prepared.program_data = apply(setup, path, log);
  return prepared;
}

}  // namespace mero::service
