# Stops and removes the Windows service "MeroAgent" and the installed program. The device id and
# logs under C:\Brenix and the agent's data under C:\ProgramData\Mero are kept unless -Purge is
# given. Run from an elevated PowerShell:
#
#   powershell -ExecutionPolicy Bypass -File uninstall-service.ps1 [-Purge]
param(
  [string]$InstallDir = (Join-Path $env:ProgramFiles "Mero"),
  [switch]$Purge
)
$ErrorActionPreference = "Stop"
$ServiceName = "MeroAgent"

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw "Run this script from an elevated PowerShell (as administrator)."
}

if (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) {
  Stop-Service -Name $ServiceName -Force -ErrorAction SilentlyContinue
  & sc.exe delete $ServiceName | Out-Null
}
# The service ends the agent when it stops; an agent started by hand is ended here.
Get-Process -Name "mero-agent" -ErrorAction SilentlyContinue | Stop-Process -Force
Start-Sleep -Seconds 1
if (Test-Path -LiteralPath $InstallDir) { Remove-Item -LiteralPath $InstallDir -Recurse -Force }
if ($Purge) {
  Remove-Item -LiteralPath (Join-Path $env:ProgramData "Mero") -Recurse -Force -ErrorAction SilentlyContinue
  foreach ($f in @("device-id", "mero-service.log", "mero-hub.txt")) {
    Remove-Item -LiteralPath (Join-Path "C:\Brenix" $f) -Force -ErrorAction SilentlyContinue
  }
}
Write-Output "Removed $ServiceName."
