// Where this system looks for the USB/IP attach tool: the Brenix folder, then the search path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mero_usb/manager/attach_tool.h"
#include "mero_usb/platform/attach_tool_lookup.h"

namespace mero::usb {
namespace {

namespace fs = std::filesystem;

// Writes a shell script that exits 0 and gives it mode 0755, so the lookup sees an executable
// file; the parent folders are made first so the tool can sit in a nested folder such as
// brenix/usbip.
void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
}

TEST(AttachToolLinux, BrenixFolderFirstThenTheSearchPath) {
  // The process id in the folder name keeps parallel runs apart, and remove_all clears anything
  // left from an earlier run.
  const fs::path root = fs::temp_directory_path() / ("mero-attach-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path brenix = root / "brenix", bin_a = root / "bin-a", bin_b = root / "bin-b";
  fs::create_directories(brenix);
  // bin_b is not created yet, so the second search-path folder does not exist until make_program
  // makes it below.
  fs::create_directories(bin_a);
  ::setenv("MERO_BRENIX_DIR", brenix.c_str(), 1);
  ::setenv("PATH", (bin_a.string() + ":" + bin_b.string()).c_str(), 1);

  EXPECT_FALSE(attach_tool_present(system_attach_tool_locator()));
  EXPECT_EQ(find_attach_tool(system_attach_tool_locator()), std::nullopt);

  // This copy has no execute bit, so the lookup must pass over it and take bin_b's copy even
  // though bin_a comes first on PATH.
  std::ofstream(bin_a / "usbip") << "not executable";
  make_program(bin_b / "usbip");
  EXPECT_TRUE(attach_tool_present(system_attach_tool_locator()));
  EXPECT_EQ(find_attach_tool(system_attach_tool_locator()), (bin_b / "usbip").string());

  // With a copy in the Brenix folder, that copy is chosen over the one on the search path.
  make_program(brenix / "usbip" / "usbip");
  EXPECT_EQ(find_attach_tool(system_attach_tool_locator()), (brenix / "usbip" / "usbip").string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace mero::usb
