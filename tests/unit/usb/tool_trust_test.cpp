// Which attach tool copies may be run: owners and access lists as a Windows 10/11 till has them
// on C:\, Program Files and folders made by hand or by an installer, and the probe built on it.
#include "mero_usb/manager/tool_trust.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mero_usb/manager/attach_tool.h"

// GCC 12 at -O3 (the Release build) takes the strings inside the attach-tool case table below for
// possibly uninitialised when it tears the table down: a false report of its flow analysis.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace mero::usb {
namespace {

const std::string SYSTEM = "S-1-5-18";
const std::string ADMINS = "S-1-5-32-544";
const std::string USERS = "S-1-5-32-545";
const std::string AUTHENTICATED = "S-1-5-11";
const std::string INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::string CREATOR_OWNER = "S-1-3-0";
const std::string PACKAGES = "S-1-15-2-1";
const std::string CLERK = "S-1-5-21-1004336348-1177238915-682003330-1001";

constexpr uint32_t FULL = 0x1F01FF;
constexpr uint32_t MODIFY = 0x1301BF;
constexpr uint32_t READ_EXECUTE = 0x1200A9;
constexpr uint32_t ADD_SUBFOLDER = 0x000004;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t GENERIC_MODIFY = 0xE0010000;  // generic read, write, execute and delete

ObjectSecurity object(std::string owner, std::vector<AccessEntry> allowed) {
  return ObjectSecurity{std::move(owner), true, std::move(allowed)};
}

// C:\ as Windows sets it up: users may make new folders there, and what they make below it
// inherits Modify for every signed-in user.
ObjectSecurity drive_root() {
  return object(INSTALLER, {{ADMINS, FULL, false},
                            {SYSTEM, FULL, false},
                            {USERS, READ_EXECUTE, false},
                            {AUTHENTICATED, ADD_SUBFOLDER, false},
                            {AUTHENTICATED, GENERIC_MODIFY, true},
                            {CREATOR_OWNER, GENERIC_ALL, true}});
}

ObjectSecurity program_files() {
  return object(INSTALLER, {{INSTALLER, FULL, false},
                            {SYSTEM, MODIFY, false},
                            {ADMINS, MODIFY, false},
                            {USERS, READ_EXECUTE, false},
                            {PACKAGES, READ_EXECUTE, false},
                            {CREATOR_OWNER, GENERIC_ALL, true}});
}

ObjectSecurity locked(std::string owner = ADMINS) {
  return object(std::move(owner), {{SYSTEM, FULL, false}, {ADMINS, FULL, false}, {USERS, READ_EXECUTE, false}});
}

// A folder made under C:\ by an administrator keeps what it inherits from C:\.
ObjectSecurity made_under_root() {
  return object(ADMINS, {{ADMINS, FULL, false}, {SYSTEM, FULL, false}, {USERS, READ_EXECUTE, false},
                         {AUTHENTICATED, MODIFY, false}});
}

ObjectSecurity with(ObjectSecurity o, AccessEntry e) {
  o.allowed.push_back(std::move(e));
  return o;
}

TEST(ProgramPathTrust, OwnersAndAccessListsOfATill) {
  using Chain = std::vector<std::optional<ObjectSecurity>>;
  const struct {
    const char* name;
    Chain chain;
    bool trusted;
  } cases[] = {
      {"Program Files\\usbip-win2\\usbip.exe", {locked(INSTALLER), program_files(), program_files(), drive_root()}, true},
      {"C:\\usbip made by hand inherits Modify for all users", {made_under_root(), made_under_root(), drive_root()}, false},
      {"C:\\usbip locked down by its installer", {locked(), locked(), drive_root()}, true},
      {"C:\\Brenix open to users above a locked usbip folder", {locked(), locked(), made_under_root(), drive_root()}, false},
      {"tool owned by the signed-in clerk", {locked(CLERK), locked(), drive_root()}, false},
      {"folder owned by the clerk", {locked(), locked(CLERK), drive_root()}, false},
      {"users may write into the tool", {with(locked(), {USERS, 0x2, false}), locked(), drive_root()}, false},
      {"users may add a DLL beside the tool", {locked(), with(locked(), {USERS, 0x2, false}), drive_root()}, false},
      {"users may only make subfolders beside the tool", {locked(), with(locked(), {USERS, 0x4, false}), drive_root()}, true},
      {"users may delete entries of a folder further up", {locked(), locked(), with(locked(), {USERS, 0x40, false}), drive_root()}, false},
      {"users may change a folder's access list", {locked(), locked(), with(drive_root(), {USERS, 0x40000, false})}, false},
      {"inherit-only rights do not count for the object", {locked(), with(locked(), {USERS, GENERIC_ALL, true}), drive_root()}, true},
      {"owner rights of a trusted owner", {with(locked(), {"S-1-3-4", FULL, false}), locked(), drive_root()}, true},
      {"no access list grants everyone everything", {ObjectSecurity{ADMINS, false, {}}, locked(), drive_root()}, false},
      {"facts of a folder could not be read", {locked(), std::nullopt, drive_root()}, false},
      {"no folder at all", {locked()}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_path_trusted(c.chain), c.trusted);
  }
}

// A copy that may not be run counts as absent, wherever it was found.
TEST(AttachToolTrust, UntrustedCopiesAreAbsent) {
  const struct {
    const char* name;
    std::vector<std::string> existing;
    ToolSearchRun search;
    std::vector<std::string> trusted;
    std::optional<std::string> found;
    bool present;
  } cases[] = {
      {"first known copy open to users, second locked", {"C:\\usbip\\usbip.exe", "C:\\Program Files\\USBIP\\usbip.exe"},
       {true, 1, ""}, {"C:\\Program Files\\USBIP\\usbip.exe"}, "C:\\Program Files\\USBIP\\usbip.exe", true},
      {"only an open copy", {"C:\\usbip\\usbip.exe"}, {true, 1, ""}, {}, std::nullopt, false},
      {"open copy, search finds a locked one", {"C:\\usbip\\usbip.exe"},
       {true, 0, "C:\\Program Files\\usbip-win2\\usbip.exe\r\n"}, {"C:\\Program Files\\usbip-win2\\usbip.exe"},
       "C:\\Program Files\\usbip-win2\\usbip.exe", true},
      {"search finds a copy in the user's folder", {},
       {true, 0, "C:\\Users\\kasse\\Downloads\\usbip.exe\r\n"}, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachToolLocator l;
    l.known_paths = {"C:\\Brenix\\usbip\\usbip.exe", "C:\\Program Files\\usbip-win2\\usbip.exe",
                     "C:\\usbip\\usbip.exe", "C:\\Program Files\\USBIP\\usbip.exe"};
    l.exists = [&](const std::string& p) { return std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end(); };
    l.trusted = [&](const std::string& p) { return std::find(c.trusted.begin(), c.trusted.end(), p) != c.trusted.end(); };
    l.search = [&] { return c.search; };
    EXPECT_EQ(find_attach_tool(l), c.found);
    EXPECT_EQ(attach_tool_present(l), c.present);
  }
}

}  // namespace
}  // namespace mero::usb
