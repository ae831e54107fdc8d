# Installs the Mero agent as the Windows service "MeroAgent": the program started with
# "--service", automatic start, the local system account, and a recovery action that starts the
# service again after it exits (an installed update ends the service with exit code 3 and relies
# on it). Run from an elevated PowerShell:
#
#   powershell -ExecutionPolicy Bypass -File install-service.ps1 [-Source .\mero-agent.exe]
#
# The program is copied to C:\Program Files\Mero\mero-agent.exe; an existing service of that
# name is stopped and replaced.
param(
  [string]$Source = (Join-Path $PSScriptRoot "mero-agent.exe"),
  [string]$InstallDir = (Join-Path $env:ProgramFiles "Mero")
)
$ErrorActionPreference = "Stop"
$ServiceName = "MeroAgent"

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw "Run this script from an elevated PowerShell (as administrator)."
}
if (-not (Test-Path -LiteralPath $Source -PathType Leaf)) { throw "Program not found: $Source" }

if (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) {
  Stop-Service -Name $ServiceName -Force -ErrorAction SilentlyContinue
  & sc.exe delete $ServiceName | Out-Null
  Start-Sleep -Seconds 2
}

New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
foreach ($dir in @("C:\Brenix", (Join-Path $env:ProgramData "Mero"))) {
  New-Item -ItemType Directory -Force -Path $dir | Out-Null
}
$Exe = Join-Path $InstallDir "mero-agent.exe"
Copy-Item -LiteralPath $Source -Destination $Exe -Force

# Automatic start under the local system account, started as: "<exe>" --service
$binPath = '"' + $Exe + '" --service'
& sc.exe create $ServiceName binPath= $binPath start= auto obj= LocalSystem DisplayName= "Mero agent"
if ($LASTEXITCODE -ne 0) { throw "sc.exe create failed ($LASTEXITCODE)" }
& sc.exe description $ServiceName "Remote management of this point-of-sale PC" | Out-Null
# Recovery: restart after every exit (the counter resets after a day), also after exits that
# report no failure, such as the exit code 3 after an installed update.
& sc.exe failure $ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/5000
if ($LASTEXITCODE -ne 0) { throw "sc.exe failure failed ($LASTEXITCODE)" }
& sc.exe failureflag $ServiceName 1 | Out-Null

Start-Service -Name $ServiceName
Write-Output "Installed and started $ServiceName ($Exe)."
