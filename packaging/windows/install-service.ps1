# Installs the Mero agent as the Windows service "MeroAgent" without the MSI package (which is the
# form for a fleet, see the README): the program started with "--service", automatic start, the
# local system account, and a recovery action that starts the service again after it exits (an
# installed update ends the service with exit code 3 and relies on it; the service also sets
# this itself each time it starts). Run from an elevated Windows PowerShell 5.1 or PowerShell 7:
#
#   powershell -ExecutionPolicy Bypass -File install-service.ps1 [-Source .\mero-agent.exe]
#
# A group policy that sets the execution policy overrides -ExecutionPolicy and refuses to run this
# script: the MSI package is the fleet's way. Program Files is ${env:ProgramW6432}, the 64-bit one
# also from a 32-bit PowerShell.
#
# The program is copied to C:\Program Files\Mero\mero-agent.exe. An existing service of that
# name is stopped (and its agent with it) before the copy, and keeps its registration: it is
# updated in place, never deleted before the new program is there.
param(
  [string]$Source = (Join-Path $PSScriptRoot "mero-agent.exe"),
  [string]$InstallDir = (Join-Path ${env:ProgramW6432} "Mero")
)
$ErrorActionPreference = "Stop"
$ServiceName = "MeroAgent"

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw "Run this script from an elevated PowerShell (as administrator)."
}
if (-not (Test-Path -LiteralPath $Source -PathType Leaf)) { throw "Program not found: $Source" }
$Exe = Join-Path $InstallDir "mero-agent.exe"

# A running program cannot be replaced: the service first, then any agent it or a user started.
$existing = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($existing) {
  if ($existing.Status -ne "Stopped") {
    Stop-Service -Name $ServiceName -Force
    $existing.WaitForStatus("Stopped", (New-TimeSpan -Seconds 60))
  }
}
Get-Process -Name "mero-agent" -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
Get-Process -Name "mero-agent" -ErrorAction SilentlyContinue | Wait-Process -Timeout 30 -ErrorAction SilentlyContinue

New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
Copy-Item -LiteralPath $Source -Destination $Exe -Force

# The command line with the program's path in quotes. New-Service and the CIM method take it as
# one value, so PowerShell's passing of arguments to native programs (which differs between 5.1
# and 7) never touches the quotes.
$binPath = '"' + $Exe + '" --service'
if ($existing) {
  $service = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
  $changed = Invoke-CimMethod -InputObject $service -MethodName Change -Arguments @{
    PathName = $binPath; StartMode = "Automatic"; StartName = "LocalSystem"; StartPassword = "" }
  if ($changed.ReturnValue -ne 0) { throw "Updating the service failed (Win32_Service.Change $($changed.ReturnValue))" }
} else {
  New-Service -Name $ServiceName -BinaryPathName $binPath -DisplayName "Mero agent" -StartupType Automatic `
    -Description "Remote management of this point-of-sale PC" | Out-Null
}
# Recovery: restart after every exit (the count starts again after a day), also after exits that
# report no failure, such as the exit code 3 after an installed update. These arguments hold no
# quotes, so they reach sc.exe alike from every PowerShell.
& sc.exe failure $ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/30000 | Out-Null
if ($LASTEXITCODE -ne 0) { throw "sc.exe failure failed ($LASTEXITCODE)" }
& sc.exe failureflag $ServiceName 1 | Out-Null

Start-Service -Name $ServiceName
Write-Output "Installed and started $ServiceName ($Exe)."
