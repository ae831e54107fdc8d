# Stops and removes the Windows service "MeroAgent" and the installed program (for an install made
# with install-service.ps1; an MSI install is removed with msiexec /x or Apps & features). The
# device id and logs under C:\Brenix and the agent's data under C:\ProgramData\Mero are kept
# unless -Purge is given. Run from an elevated Windows PowerShell 5.1 or PowerShell 7:
#
#   powershell -ExecutionPolicy Bypass -File uninstall-service.ps1 [-Purge]
#
# A group policy that sets the execution policy overrides -ExecutionPolicy and refuses to run this
# script: the MSI package is the fleet's way. Program Files is ${env:ProgramW6432}, the 64-bit one
# also from a 32-bit PowerShell.
param(
  [string]$InstallDir = (Join-Path ${env:ProgramW6432} "Mero"),
  [switch]$Purge
)
$ErrorActionPreference = "Stop"
$ServiceName = "MeroAgent"

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw "Run this script from an elevated PowerShell (as administrator)."
}

$existing = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($existing) {
  if ($existing.Status -ne "Stopped") {
    Stop-Service -Name $ServiceName -Force
    $existing.WaitForStatus("Stopped", (New-TimeSpan -Seconds 60))
  }
  & sc.exe delete $ServiceName | Out-Null
}
# The service ends its agent when it stops; an agent started by hand is ended here.
Get-Process -Name "mero-agent" -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
Get-Process -Name "mero-agent" -ErrorAction SilentlyContinue | Wait-Process -Timeout 30 -ErrorAction SilentlyContinue
if (Test-Path -LiteralPath $InstallDir) { Remove-Item -LiteralPath $InstallDir -Recurse -Force }
if ($Purge) {
  Remove-Item -LiteralPath (Join-Path $env:ProgramData "Mero") -Recurse -Force -ErrorAction SilentlyContinue
  foreach ($f in @("device-id", "mero-service.log", "mero-hub.txt")) {
    Remove-Item -LiteralPath (Join-Path "C:\Brenix" $f) -Force -ErrorAction SilentlyContinue
  }
}
Write-Output "Removed $ServiceName."
