<#
.SYNOPSIS
  Creates, or replaces, the Startup-folder shortcut that starts Zolvane Panel
  at login, as described by startup-shortcut.json beside this script.
.DESCRIPTION
  Runs as the member (no elevation): the Startup folder and the program's
  folder under %LOCALAPPDATA% are per-user. The shortcut starts the full agent
  (no arguments); a start while the member's agent already runs ends at once.
.PARAMETER Remove
  Deletes the shortcut instead (uninstall).
.EXAMPLE
  powershell -NoProfile -ExecutionPolicy Bypass -File create-startup-shortcut.ps1
#>
param([switch]$Remove)
$ErrorActionPreference = 'Stop'

$settings = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot 'startup-shortcut.json') | ConvertFrom-Json
function Expand([string]$text) { [Environment]::ExpandEnvironmentVariables($text) }

# GetFolderPath follows a redirected Startup folder; %APPDATA%\...\Startup would not.
$folder = [Environment]::GetFolderPath([Environment+SpecialFolder]$settings.folder)
$link = Join-Path $folder $settings.name

if ($Remove) {
  if (Test-Path -LiteralPath $link) { Remove-Item -LiteralPath $link }
  return
}

$target = Expand $settings.target
if (-not (Test-Path -LiteralPath $target -PathType Leaf)) {
  throw "Zolvane Panel is not installed at $target"
}
$shell = New-Object -ComObject WScript.Shell
$shortcut = $shell.CreateShortcut($link)
$shortcut.TargetPath = $target
$shortcut.Arguments = $settings.arguments
$shortcut.WorkingDirectory = Expand $settings.working_directory
$shortcut.IconLocation = Expand $settings.icon
$shortcut.Description = $settings.description
$shortcut.Save()
Write-Output "Created $link -> $target"
