#!/bin/sh
# What the package needs and wixl cannot write, put into the built package (msitools):
#   - the Upgrade row that finds older installs also finds one of the same version (the
#     maximum-inclusive bit, 512), so that a rebuilt package of the same version replaces the
#     installed product instead of installing beside it as a second one (wixl ignores
#     AllowSameVersionUpgrades);
#   - removal, at uninstall, of what updates leave beside the program: the replaced builds
#     (mero-agent.exe.old*), an unfinished download (mero-agent.exe.new), the service's mark of a
#     build on trial (.trial), a build it rolled back (.failed) and the record of that build's hash
#     (.rolled-back); wixl has no RemoveFile.
# Usage: patch-package.sh PACKAGE.msi
set -eu
msi=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Attributes 1 (migrate features) becomes 513 on the row whose action property marks older installs.
msiinfo export "$msi" Upgrade |
  sed '4,$ s/^\([^\t]*\t[^\t]*\t[^\t]*\t[^\t]*\t\)1\(\t[^\t]*\tWIX_UPGRADE_DETECTED\r\{0,1\}\)$/\1513\2/' \
    >"$work/Upgrade.idt"
grep -q "	513		WIX_UPGRADE_DETECTED" "$work/Upgrade.idt" || {
  echo "patch-package.sh: no upgrade row to patch in $msi" >&2
  exit 1
}
msibuild "$msi" -i "$work/Upgrade.idt"

set -f  # the wildcard is the package's, not the shell's
# The replaced build also by its exact name: Windows Installer expands the wildcard, Wine's does not.
for row in "RemoveReplacedBuild mero-agent.exe.old" "RemoveReplacedBuilds mero-agent.exe.old*" \
  "RemoveUnfinishedDownload mero-agent.exe.new" "RemoveTrialMark mero-agent.exe.trial" \
  "RemoveFailedBuild mero-agent.exe.failed" "RemoveRolledBackRecord mero-agent.exe.rolled-back"; do
  set -- $row
  msibuild "$msi" -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('$1', 'AgentProgram', '$2', 'INSTALLDIR', 2)"
done
