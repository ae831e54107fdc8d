#include "mero_usb/manager/tool_trust.h"

namespace mero::usb {
namespace {

constexpr uint32_t WRITE_DATA_OR_ADD_FILE = 0x0002;
constexpr uint32_t APPEND_DATA_OR_ADD_SUBDIRECTORY = 0x0004;
constexpr uint32_t WRITE_EA = 0x0010;
constexpr uint32_t DELETE_CHILD = 0x0040;
constexpr uint32_t DELETE = 0x0001'0000;
constexpr uint32_t WRITE_DAC = 0x0004'0000;
constexpr uint32_t WRITE_OWNER = 0x0008'0000;
constexpr uint32_t GENERIC_ALL = 0x1000'0000;
constexpr uint32_t GENERIC_WRITE = 0x4000'0000;

// Rights that change what an existing name leads to: replacing or renaming it, or giving
// oneself the rights to do so.
constexpr uint32_t REPLACE_RIGHTS = DELETE | DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
// The program file: also writing into it.
constexpr uint32_t FILE_RIGHTS = REPLACE_RIGHTS | WRITE_DATA_OR_ADD_FILE | APPEND_DATA_OR_ADD_SUBDIRECTORY | WRITE_EA |
                                 GENERIC_WRITE;
// Its own folder: also adding files, which the program would load before the system's (DLLs).
constexpr uint32_t FOLDER_RIGHTS = REPLACE_RIGHTS | WRITE_DATA_OR_ADD_FILE | GENERIC_WRITE;
// Folders further up may let users add new entries (C:\ lets every user make folders); the
// existing path stays the same.

constexpr const char* OWNER_RIGHTS = "S-1-3-4";

bool object_trusted(const ObjectSecurity& object, uint32_t forbidden) {
  if (!is_trusted_principal(object.owner_sid) || !object.has_access_list) return false;
  for (const auto& entry : object.allowed) {
    if (entry.inherit_only || (entry.mask & forbidden) == 0) continue;
    if (is_trusted_principal(entry.sid) || entry.sid == OWNER_RIGHTS) continue;  // the owner is trusted
    return false;
  }
  return true;
}

}  // namespace

bool is_trusted_principal(const std::string& sid) {
  return sid == "S-1-5-18" || sid == "S-1-5-32-544" ||
         sid == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

bool program_path_trusted(const std::vector<std::optional<ObjectSecurity>>& chain) {
  if (chain.size() < 2) return false;  // a program always lies in a folder
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!chain[i]) return false;
    const uint32_t forbidden = i == 0 ? FILE_RIGHTS : i == 1 ? FOLDER_RIGHTS : REPLACE_RIGHTS;
    if (!object_trusted(*chain[i], forbidden)) return false;
  }
  return true;
}

}  // namespace mero::usb
