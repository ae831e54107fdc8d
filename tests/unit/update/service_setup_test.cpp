// The service's start-up through a fake platform: the recovery it asks for, the rights of each
// folder and file, and what happens when a folder is a link.
#include <gtest/gtest.h>

#include <map>

#include "service/service_setup.h"

namespace mero::service {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

class FakeSetup final : public ServiceSetup {
 public:
  std::optional<ServiceRecovery> recovery;
  std::vector<ProtectedPath> protected_paths;
  std::map<std::filesystem::path, std::string> refuse;  // path -> reason
  std::optional<std::string> recovery_error;
  bool applies = true;  // false: a system without these things

  Result<bool> set_recovery(const ServiceRecovery& r) override {
    recovery = r;
    if (recovery_error) return fail(*recovery_error);
    return applies;
  }
  Result<bool> protect(const ProtectedPath& path) override {
    if (auto it = refuse.find(path.path); it != refuse.end()) return fail(it->second);
    protected_paths.push_back(path);
    return applies;
  }
};

struct StartUp {
  FakeSetup platform;
  Names log;
  std::filesystem::path brenix = "/c/Brenix", program_data = "/c/ProgramData/Mero";
  PreparedFolders run() {
    return prepare_service(platform, brenix, program_data, brenix / "mero-service.log",
                           [this](std::string_view line) { log.emplace_back(line); });
  }
};

TEST(ServiceSetup, RecoveryRestartsAfterEveryExitAndIsLoggedOnce) {
  StartUp s;
  const auto prepared = s.run();
  ASSERT_TRUE(s.platform.recovery);
  EXPECT_EQ(s.platform.recovery->reset_period, 86400s);
  EXPECT_EQ(s.platform.recovery->restart_delays, (std::vector<std::chrono::milliseconds>{5s, 5s, 30s}));
  EXPECT_TRUE(s.platform.recovery->after_clean_exits);
  EXPECT_EQ(s.log, Names{"recovery actions set: restart after 5 s, 5 s, 30 s"});
  EXPECT_TRUE(prepared.brenix && prepared.program_data);

  StartUp failing;
  failing.platform.recovery_error = "OpenService: Access is denied. (os error 5)";
  failing.run();
  EXPECT_EQ(failing.log, Names{"recovery actions not set: OpenService: Access is denied. (os error 5)"});

  StartUp elsewhere;  // a system whose service manager has no such setting: nothing to say
  elsewhere.platform.applies = false;
  elsewhere.run();
  EXPECT_TRUE(elsewhere.log.empty());
}

TEST(ServiceSetup, FolderAndFileRights) {
  StartUp s;
  s.run();
  const AccessRule system{Trustee::System, Access::FullControl, Scope::FolderAndContents};
  const AccessRule admins{Trustee::Administrators, Access::FullControl, Scope::FolderAndContents};
  struct Expected {
    std::filesystem::path path;
    bool folder;
    std::vector<AccessRule> rules;
  };
  const std::vector<Expected> expected = {
      {s.brenix, true, {system, admins, {Trustee::Users, Access::Read, Scope::FolderAndContents}}},
      {s.brenix / "device-id", false, {system, admins, {Trustee::Users, Access::Modify, Scope::ThisFile}}},
      {s.brenix / "mero-service.log", false, {system, admins, {Trustee::Users, Access::Read, Scope::ThisFile}}},
      // Users add the request file and may change their own, never delete or replace another's.
      {s.program_data, true,
       {system, admins, {Trustee::Users, Access::AddFiles, Scope::FolderOnly},
        {Trustee::CreatorOwner, Access::Modify, Scope::NewFiles}}},
  };
  ASSERT_EQ(s.platform.protected_paths.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path.string());
    EXPECT_EQ(s.platform.protected_paths[i].path, expected[i].path);
    EXPECT_EQ(s.platform.protected_paths[i].folder, expected[i].folder);
    EXPECT_EQ(s.platform.protected_paths[i].rules, expected[i].rules);
  }
}

TEST(ServiceSetup, AFolderThatIsALinkIsLeftAloneAndNotUsed) {
  for (const bool brenix : {true, false}) {
    StartUp s;
    const auto folder = brenix ? s.brenix : s.program_data;
    SCOPED_TRACE(folder.string());
    s.platform.refuse[folder] = "it is a link (junction or symbolic link)";
    const auto prepared = s.run();
    EXPECT_EQ(prepared.brenix, !brenix);
    EXPECT_EQ(prepared.program_data, brenix);
    EXPECT_EQ(s.log.back(), "rights of " + folder.string() + " not set: it is a link (junction or symbolic link)");
    // Nothing inside a refused folder is touched.
    for (const auto& p : s.platform.protected_paths) EXPECT_NE(p.path.parent_path(), folder) << p.path;
  }
}

}  // namespace
}  // namespace mero::service
