// The service's start-up through a fake platform: the recovery it asks for, the rights of each
// folder and file, what happens when a folder is a link, and a data folder another account made.
#include <gtest/gtest.h>

#include <algorithm>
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
  std::vector<std::filesystem::path> used_folders;
  std::map<std::filesystem::path, std::string> refuse;         // path -> reason
  std::map<std::filesystem::path, std::string> foreign;        // path -> owner
  std::map<std::filesystem::path, std::filesystem::path> moved;  // path -> aside
  std::optional<std::string> move_error;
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
  Status use_folder(const std::filesystem::path& folder) override {
    if (auto it = refuse.find(folder); it != refuse.end()) return fail(it->second);
    used_folders.push_back(folder);
    return {};
  }
  Result<ForeignCheck> set_aside_if_foreign(const std::filesystem::path& path,
                                            const std::filesystem::path& aside) override {
    const auto it = foreign.find(path);
    if (it == foreign.end()) return ForeignCheck{};
    if (move_error) return fail("belongs to " + it->second + " and could not be moved aside: " + *move_error);
    moved[path] = aside;
    return ForeignCheck{true, it->second};
  }
};

struct StartUp {
  FakeSetup platform;
  Names log;
  std::filesystem::path brenix = "/c/Brenix", program_data = "/c/ProgramData/Mero";
  PreparedFolders run() {
    return prepare_service(
        platform, brenix, program_data, brenix / "mero-service.log",
        [this](std::string_view line) { log.emplace_back(line); }, [] { return std::string("0badf00d"); });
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

// The point-of-sale software's folder keeps its rights: the service only makes sure it is a real
// folder, and sets rights on the agent's two files there, each on the file alone.
TEST(ServiceSetup, FolderAndFileRights) {
  StartUp s;
  s.run();
  const AccessRule system{Trustee::System, Access::FullControl, Scope::FolderAndContents};
  const AccessRule admins{Trustee::Administrators, Access::FullControl, Scope::FolderAndContents};
  const AccessRule file_system{Trustee::System, Access::FullControl, Scope::ThisFile};
  const AccessRule file_admins{Trustee::Administrators, Access::FullControl, Scope::ThisFile};
  struct Expected {
    std::filesystem::path path;
    bool folder;
    std::vector<AccessRule> rules;
  };
  const std::vector<Expected> expected = {
      {s.brenix / "device-id", false, {file_system, file_admins, {Trustee::Users, Access::Modify, Scope::ThisFile}}},
      // Nobody but SYSTEM and the Administrators may open (or hold open) the service's log.
      {s.brenix / "mero-service.log", false, {file_system, file_admins}},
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
  EXPECT_EQ(s.platform.used_folders, std::vector<std::filesystem::path>{s.brenix});
}

// Whatever the rules for the agent's files are, none is for the Brenix folder itself, and none
// passes on to anything made later: Windows would push such an entry down to every file of the
// point-of-sale software.
TEST(ServiceSetup, NoRuleReachesThePointOfSaleFolderOrItsOtherFiles) {
  const std::filesystem::path brenix = "/c/Brenix";
  for (const auto& path : brenix_rights(brenix, brenix / "mero-service.log")) {
    SCOPED_TRACE(path.path.string());
    EXPECT_NE(path.path, brenix);
    EXPECT_FALSE(path.folder);
    EXPECT_EQ(path.path.parent_path(), brenix);
    for (const auto& rule : path.rules) EXPECT_EQ(rule.scope, Scope::ThisFile);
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
    const auto expected = brenix ? folder.string() + " not used: it is a link (junction or symbolic link)"
                                 : "rights of " + folder.string() + " not set: it is a link (junction or symbolic link)";
    EXPECT_NE(std::find(s.log.begin(), s.log.end(), expected), s.log.end());
    // Nothing inside a refused folder is touched.
    for (const auto& p : s.platform.protected_paths) EXPECT_NE(p.path.parent_path(), folder) << p.path;
  }
}

// The service's log stays in the point-of-sale folder only with rights of its own; the agent's
// device-id failing does not move it.
TEST(ServiceSetup, ALogWhoseRightsAreNotSetLeavesThePointOfSaleFolder) {
  struct Case {
    const char* refused;
    bool log_stays;
  };
  for (const Case c : {Case{"mero-service.log", false}, Case{"device-id", true}}) {
    StartUp s;
    SCOPED_TRACE(c.refused);
    s.platform.refuse[s.brenix / c.refused] = "the file has another name (hard link)";
    const auto prepared = s.run();
    EXPECT_EQ(prepared.brenix, c.log_stays);
    EXPECT_TRUE(prepared.program_data);
    EXPECT_NE(std::find(s.log.begin(), s.log.end(),
                        "rights of " + (s.brenix / c.refused).string() + " not set: the file has another name (hard link)"),
              s.log.end());
  }
}

// A data folder a user made before the service first set it up is moved aside (its content is
// left as it is, never deleted) and made afresh; one the service made stays.
TEST(ServiceSetup, ADataFolderOfAnotherAccountIsMovedAsideAndMadeAfresh) {
  StartUp s;
  s.platform.foreign[s.program_data] = "S-1-5-21-1-2-3-1001";
  const auto prepared = s.run();
  EXPECT_TRUE(prepared.program_data);
  const std::filesystem::path aside = "/c/ProgramData/Mero.foreign-0badf00d";
  EXPECT_EQ(s.platform.moved[s.program_data], aside);
  EXPECT_EQ(s.log.back(), "/c/ProgramData/Mero belonged to S-1-5-21-1-2-3-1001: moved aside to " + aside.string());
  ASSERT_FALSE(s.platform.protected_paths.empty());
  EXPECT_EQ(s.platform.protected_paths.back().path, s.program_data);

  // Not movable: not used, and nothing set on it.
  StartUp stuck;
  stuck.platform.foreign[stuck.program_data] = "S-1-5-21-1-2-3-1001";
  stuck.platform.move_error = "Access is denied. (os error 5)";
  EXPECT_FALSE(stuck.run().program_data);
  EXPECT_EQ(stuck.log.back(), "/c/ProgramData/Mero not used: belongs to S-1-5-21-1-2-3-1001 and could not be moved "
                              "aside: Access is denied. (os error 5)");
  for (const auto& p : stuck.platform.protected_paths) EXPECT_NE(p.path, stuck.program_data);

  StartUp own;  // the service's own folder from an earlier start
  own.run();
  EXPECT_TRUE(own.platform.moved.empty());
  EXPECT_EQ(own.log.size(), 1u);  // the recovery line only
}

}  // namespace
}  // namespace mero::service
