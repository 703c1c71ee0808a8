#!/usr/bin/env bash
# Fetches the WebView2 SDK (the NuGet package Microsoft.Web.WebView2, BSD-3
# licensed) into the Windows deps cache, next to the libraries
# build-windows-deps.sh builds:
#
#   ${ZOLVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/zolvane-panel/windows-deps}/webview2
#     include/WebView2.h, include/WebView2EnvironmentOptions.h
#     x64/WebView2Loader.dll
#
# with the .NET SDK's own client: a restore of a project file that names
# only the package, against the NuGet source configured on this machine.
# The package is never committed. A second run with the same version does
# nothing.
#
# The version: 1.0.4314.35, the newest served here. The SDK's version does
# not raise the WebView2 runtime a machine needs for the interfaces the
# module uses (all of them date from 2021 or earlier), and the newest loader
# carries the loader's own fixes.
set -euo pipefail

VERSION=${ZOLVANE_WEBVIEW2_VERSION:-1.0.4314.35}
PREFIX=${ZOLVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/zolvane-panel/windows-deps}
DEST=$PREFIX/webview2
STAMP=$DEST/version

log() { printf '[webview2-sdk] %s\n' "$*" >&2; }

if [[ -f $STAMP && $(cat "$STAMP") == "$VERSION" && -f $DEST/include/WebView2.h && -f $DEST/x64/WebView2Loader.dll ]]; then
  exit 0
fi
command -v dotnet >/dev/null || { log "error: the .NET SDK (dotnet) is needed to fetch the package"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/fetch.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="[$VERSION]" />
  </ItemGroup>
</Project>
PROJECT
log "restoring Microsoft.Web.WebView2 $VERSION"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$work/fetch.csproj" --packages "$work/packages" >"$work/restore.log" 2>&1 ||
  { cat "$work/restore.log" >&2; log "error: the restore failed"; exit 1; }

package=$work/packages/microsoft.web.webview2/$VERSION
native=$package/build/native
[[ -f $native/include/WebView2.h && -f $native/x64/WebView2Loader.dll ]] ||
  { log "error: the package lacks build/native/include/WebView2.h or x64/WebView2Loader.dll"; exit 1; }

rm -rf "$DEST"
mkdir -p "$DEST/include" "$DEST/x64"
cp "$native"/include/*.h "$DEST/include/"
cp "$native/x64/WebView2Loader.dll" "$DEST/x64/"
[[ -f $package/LICENSE.txt ]] && cp "$package/LICENSE.txt" "$DEST/"
printf '%s\n' "$VERSION" >"$STAMP"
log "Microsoft.Web.WebView2 $VERSION in $DEST"
