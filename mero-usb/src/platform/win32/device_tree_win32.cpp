/*
 * Reads the Windows device tree through SetupAPI, with CfgMgr32 as a fallback for parents, into
 * DeviceNodeFacts records. DeviceInfoList and RegistryKey close their handles when they leave
 * scope. for_each_node walks a device info list by index and hands each node with its instance ID
 * to a visitor, and read_node fills a record through property readers that each retry once with a
 * larger buffer. com_port_nodes keeps the Ports-class nodes that have a PortName and climbs their
 * parents, while usb_device_nodes attaches interface nodes to their parent devices by instance ID.
 * serialcomm_port_names reads the registry value list directly and needs none of the device lists.
 */
#include "mero_usb/platform/win32/device_tree_win32.h"

// clang-format off
#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <algorithm>
#include <map>
#include <optional>

#include "mero_usb/platform/device_instance_id.h"
#include "platform/win32/win32_support.h"

namespace mero::usb::win32 {
namespace {

using platform::win32::to_utf8;
using platform::win32::to_wide;

// The most parents climbed above a port node; the climb ends sooner at the first USB device node
// or at a parent that cannot be found or opened.
constexpr int MAX_ANCESTORS = 4;

// Owns a SetupAPI device info list; copying is deleted so the list is destroyed exactly once, and
// both nullptr and INVALID_HANDLE_VALUE count as no list.
class DeviceInfoList {
 public:
  explicit DeviceInfoList(HDEVINFO set) : set_(set) {}
  ~DeviceInfoList() {
    if (valid()) ::SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceInfoList(const DeviceInfoList&) = delete;
  DeviceInfoList& operator=(const DeviceInfoList&) = delete;
  bool valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

// Owns a registry key; valid() rejects INVALID_HANDLE_VALUE, which is what SetupDiOpenDevRegKey
// returns on failure, so a failed open is never passed to RegCloseKey.
class RegistryKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() {
    if (valid()) ::RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  bool valid() const { return key_ != nullptr && key_ != INVALID_HANDLE_VALUE; }
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

// A string from UTF-16 bytes that may or may not end in a terminator.
std::string text_of(const std::vector<wchar_t>& buffer, DWORD bytes) {
  // Bounding by both the reported byte count and the buffer size keeps a size larger than the
  // buffer from reading past it, and an odd trailing byte is dropped; for example, 10 bytes of
  // "COM3\0" give 5 characters, cut at the NUL to "COM3".
  std::size_t count = std::min<std::size_t>(bytes / sizeof(wchar_t), buffer.size());
  std::wstring_view view(buffer.data(), count);
  if (const auto end = view.find(L'\0'); end != std::wstring_view::npos) view = view.substr(0, end);
  return to_utf8(view);
}

// Each NUL ends one string and an empty string ends the list; text after the last NUL within count
// is dropped, so "a\0bc\0\0" gives {"a", "bc"}.
std::vector<std::string> texts_of(const std::vector<wchar_t>& buffer, DWORD bytes) {
  std::vector<std::string> out;
  const std::size_t count = std::min<std::size_t>(bytes / sizeof(wchar_t), buffer.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (buffer[i] != L'\0') continue;
    if (i == start) break;  // the empty string that ends the list
    out.push_back(to_utf8(std::wstring_view(buffer.data() + start, i - start)));
    start = i + 1;
  }
  return out;
}

// First tries 256 wide characters; on ERROR_INSUFFICIENT_BUFFER it resizes to the reported size
// plus two characters of slack and tries once more, so a value that grows again between the calls
// gives nullopt. bytes is written only on success, and a value of another registry type is
// refused.
std::optional<std::vector<wchar_t>> registry_property(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property,
                                                      DWORD wanted_type, DWORD& bytes) {
  std::vector<wchar_t> buffer(256);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD type = 0;
    DWORD needed = 0;
    if (::SetupDiGetDeviceRegistryPropertyW(set, &data, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                            static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &needed)) {
      if (type != wanted_type) return std::nullopt;
      bytes = needed;
      return buffer;
    }
    // A zero needed size leaves nothing to grow to, so it ends the attempt like any other error.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return std::nullopt;
    buffer.assign(needed / sizeof(wchar_t) + 2, L'\0');
  }
  return std::nullopt;
}

std::optional<std::string> registry_text(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
  DWORD bytes = 0;
  const auto buffer = registry_property(set, data, property, REG_SZ, bytes);
  if (!buffer) return std::nullopt;
  return text_of(*buffer, bytes);
}

// The same two-try scheme as registry_property, for DEVPROPKEY properties, accepting only
// DEVPROP_TYPE_STRING; the returned size goes through text_of, which bounds it by the buffer.
std::optional<std::string> string_property(HDEVINFO set, SP_DEVINFO_DATA& data, const DEVPROPKEY& key) {
  std::vector<wchar_t> buffer(256);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DEVPROPTYPE type = 0;
    DWORD needed = 0;
    if (::SetupDiGetDevicePropertyW(set, &data, &key, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &needed, 0)) {
      if (type != DEVPROP_TYPE_STRING) return std::nullopt;
      return text_of(buffer, needed);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return std::nullopt;
    buffer.assign(needed / sizeof(wchar_t) + 2, L'\0');
  }
  return std::nullopt;
}

std::optional<std::string> instance_id(HDEVINFO set, SP_DEVINFO_DATA& data) {
  // Sized for the longest instance ID plus its terminator, so one call is enough.
  std::vector<wchar_t> buffer(MAX_DEVICE_ID_LEN + 1);
  DWORD needed = 0;
  if (!::SetupDiGetDeviceInstanceIdW(set, &data, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
    return std::nullopt;
  }
  return to_utf8(buffer.data());
}

DeviceNodeFacts read_node(HDEVINFO set, SP_DEVINFO_DATA& data, std::string id) {
  // Each property is read independently: one that is missing or unreadable stays nullopt, or an
  // empty list for location paths, and the node is still returned with its ID.
  DeviceNodeFacts node;
  node.instance_id = std::move(id);
  node.bus_reported_description = string_property(set, data, DEVPKEY_Device_BusReportedDeviceDesc);
  node.manufacturer = registry_text(set, data, SPDRP_MFG);
  node.service = registry_text(set, data, SPDRP_SERVICE);
  DWORD bytes = 0;
  if (const auto paths = registry_property(set, data, SPDRP_LOCATION_PATHS, REG_MULTI_SZ, bytes)) {
    node.location_paths = texts_of(*paths, bytes);
  }
  return node;
}

// The parent's instance ID: the node's parent property, else CfgMgr32's tree.
std::optional<std::string> parent_id(HDEVINFO set, SP_DEVINFO_DATA& data) {
  // An empty parent property is treated like a missing one. CM_Get_Device_IDW is given one
  // character fewer than the zeroed buffer, so the result always ends in a NUL.
  if (auto parent = string_property(set, data, DEVPKEY_Device_Parent); parent && !parent->empty()) return parent;
  DEVINST parent_node = 0;
  if (::CM_Get_Parent(&parent_node, data.DevInst, 0) != CR_SUCCESS) return std::nullopt;
  wchar_t buffer[MAX_DEVICE_ID_LEN + 1] = {};
  if (::CM_Get_Device_IDW(parent_node, buffer, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return std::nullopt;
  if (buffer[0] == L'\0') return std::nullopt;
  return to_utf8(buffer);
}

// The node of an instance ID, opened into the list.
std::optional<SP_DEVINFO_DATA> open_node(HDEVINFO set, const std::string& id) {
  SP_DEVINFO_DATA data{};
  // SetupAPI needs cbSize set before the call, or it rejects the structure.
  data.cbSize = sizeof data;
  if (!::SetupDiOpenDeviceInfoW(set, to_wide(id).c_str(), nullptr, 0, &data)) return std::nullopt;
  return data;
}

std::optional<std::string> port_name(HDEVINFO set, SP_DEVINFO_DATA& data) {
  // PortName comes from the node's hardware key; the size passed is one character short of the
  // zeroed buffer, so a stored string without its own terminator still ends in a NUL. A non-REG_SZ
  // or empty value gives nullopt.
  RegistryKey key(::SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE));
  if (!key.valid()) return std::nullopt;
  wchar_t buffer[256] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegQueryValueExW(key.get(), L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  std::string name = to_utf8(buffer);
  if (name.empty()) return std::nullopt;
  return name;
}

template <class Visit>
void for_each_node(HDEVINFO set, Visit visit) {
  // Enumerates by index until SetupDiEnumDeviceInfo fails, at the end of the list or on an error;
  // a node whose ID cannot be read is skipped and the index moves on.
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!::SetupDiEnumDeviceInfo(set, index, &data)) break;
    if (auto id = instance_id(set, data)) visit(data, std::move(*id));
  }
}

}  // namespace

std::vector<std::string> serialcomm_port_names() {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &raw) !=
      ERROR_SUCCESS) {
    return {};
  }
  RegistryKey key(raw);
  std::vector<std::string> names;
  // name_length and bytes are declared inside the loop because RegEnumValueW overwrites them;
  // carried over, they would shrink the buffers for the next value. Every error other than
  // ERROR_MORE_DATA, including the end of the list, stops the loop, and non-string or empty values
  // are dropped.
  for (DWORD index = 0;; ++index) {
    wchar_t value_name[256];
    DWORD name_length = 256;
    wchar_t data[256] = {};
    DWORD bytes = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc =
        ::RegEnumValueW(key.get(), index, value_name, &name_length, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
    if (rc == ERROR_MORE_DATA) continue;  // not a port name of any sensible length
    if (rc != ERROR_SUCCESS) break;
    if (type == REG_SZ && data[0] != L'\0') names.push_back(to_utf8(data));
  }
  return names;
}

std::vector<ComPortNodes> com_port_nodes() {
  DeviceInfoList set(::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT));
  if (!set.valid()) return {};
  std::vector<ComPortNodes> ports;
  for_each_node(set.get(), [&](SP_DEVINFO_DATA& data, std::string id) {
    auto name = port_name(set.get(), data);
    if (!name) return;  // a parallel port, or a port without a name yet
    // The port's own node comes first; ancestors follow nearest first.
    ComPortNodes port{std::move(*name), {read_node(set.get(), data, std::move(id))}};
    // Ancestors go into a list of their own, so the class list is not walked twice.
    DeviceInfoList ancestors(::SetupDiCreateDeviceInfoList(nullptr, nullptr));
    // The climb starts in the class list; after the first step current_set points to the ancestors
    // list, so parent_id always reads from the list that holds the current node.
    SP_DEVINFO_DATA current = data;
    HDEVINFO current_set = set.get();
    for (int depth = 0; depth < MAX_ANCESTORS && ancestors.valid(); ++depth) {
      const auto parent = parent_id(current_set, current);
      if (!parent) break;
      const auto opened = open_node(ancestors.get(), *parent);
      if (!opened) {
        // The parent ID is known but its node cannot be opened, so it is recorded with its ID only
        // and the climb ends, since no further parent can be read.
        port.nodes.push_back(DeviceNodeFacts{*parent, std::nullopt, std::nullopt, std::nullopt, {}});
        break;
      }
      current = *opened;
      current_set = ancestors.get();
      port.nodes.push_back(read_node(current_set, current, *parent));
      // The climb stops after adding the first USB device node; an ID that fails to parse is
      // tested as a default DeviceInstanceId.
      if (parse_device_instance_id(*parent).value_or(DeviceInstanceId{}).is_usb_device()) break;
    }
    ports.push_back(std::move(port));
  });
  return ports;
}

std::vector<UsbDeviceNode> usb_device_nodes() {
  DeviceInfoList set(::SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
  if (!set.valid()) return {};
  std::vector<UsbDeviceNode> devices;
  // Interfaces are held apart because enumeration may yield an interface before its device; they
  // are matched once all devices are known.
  std::vector<std::pair<std::string, DeviceNodeFacts>> interfaces;  // (parent ID, node)
  for_each_node(set.get(), [&](SP_DEVINFO_DATA& data, std::string id) {
    const auto parsed = parse_device_instance_id(id);
    if (!parsed) return;
    if (parsed->is_usb_device()) {
      devices.push_back(UsbDeviceNode{read_node(set.get(), data, std::move(id)), {}});
    } else if (parsed->interface_number) {
      // An interface whose parent cannot be read is dropped.
      if (auto parent = parent_id(set.get(), data)) {
        interfaces.emplace_back(std::move(*parent), read_node(set.get(), data, std::move(id)));
      }
    }
  });
  std::map<std::string, std::size_t> index_of;
  // emplace keeps the first index if an instance ID repeats. Matching is an exact string
  // comparison, and an interface whose parent is not among the devices is dropped.
  for (std::size_t i = 0; i < devices.size(); ++i) index_of.emplace(devices[i].node.instance_id, i);
  for (auto& [parent, node] : interfaces) {
    if (const auto it = index_of.find(parent); it != index_of.end()) {
      devices[it->second].interfaces.push_back(std::move(node));
    }
  }
  for (auto& device : devices) {
    // Orders each device's interfaces by interface number; the stable sort keeps enumeration order
    // for equal numbers. The unchecked dereference relies on every ID here having parsed with an
    // interface number when it was collected.
    std::stable_sort(device.interfaces.begin(), device.interfaces.end(),
                     [](const DeviceNodeFacts& a, const DeviceNodeFacts& b) {
                       const auto na = parse_device_instance_id(a.instance_id)->interface_number;
                       const auto nb = parse_device_instance_id(b.instance_id)->interface_number;
                       return na < nb;
                     });
  }
  return devices;
}

}  // namespace mero::usb::win32
