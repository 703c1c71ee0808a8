; The Windows installer: per user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Zolvane Panel. Built by scripts/package-windows.sh
; with Debian's NSIS:
;   makensis -DVERSION=0.1.0 -DSTAGE=<staged files> -DOUTFILE=<installer.exe> installer.nsi
; STAGE holds what is installed, laid out as installed: zolvane_panel.exe,
; the user-interface modules beside it (and WebView2Loader.dll when built),
; ui\ with the registration page and its assets.
;
; Command line (besides NSIS's own /S for a silent run and /D=dir):
;   /NOREGISTER  do not run "zolvane_panel.exe --register" at the end (for
;                installs that a member does not watch, and the tests).
; The uninstaller, run silently (/S), keeps the member's data folder.
;
; A running agent is asked to quit before files are replaced or removed:
; the installer sets the session's event "Local\ZolvanePanel.Quit", which
; every agent of the session waits on, and waits (20 seconds at most) until
; the program file can be deleted, which Windows refuses while any process
; runs it.

; 64-bit, as the agent is: the installer then runs where only the 64-bit
; half of Windows (or of Wine) is present, and the System plug-in's calls
; below pass handles as pointers ("p"), whatever their width.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (makensis -DVERSION=x.y.z)"
!endif
!ifndef STAGE
  !error "STAGE is not defined (makensis -DSTAGE=<directory of the files to install>)"
!endif
!ifndef OUTFILE
  !define OUTFILE "zolvane-panel-${VERSION}-setup.exe"
!endif

!define PRODUCT "Zolvane Panel"
!define PUBLISHER "Zolvane Panel"
!define EXE "zolvane_panel.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZolvanePanel"
!define QUIT_EVENT "Local\ZolvanePanel.Quit"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "MUI2.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright 2026 Zolvane Panel"

!define MUI_ICON "zolvane-panel.ico"
!define MUI_UNICON "zolvane-panel.ico"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks every agent of this session to quit and waits, up to 20 seconds, until
; none runs the installed program. Sets $0 to "ok" or "running".
!macro STOP_AGENT un
Function ${un}StopAgent
  StrCpy $0 "ok"
  IfFileExists "$INSTDIR\${EXE}" 0 done
  ; EVENT_MODIFY_STATE: enough to set it.
  System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "${QUIT_EVENT}") p .r1'
  ${If} $1 P<> 0
    System::Call 'kernel32::SetEvent(p r1)'
  ${EndIf}
  ; Windows refuses to delete a program file while a process runs it; the
  ; file is installed again (or removed) right after, either way.
  StrCpy $2 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\${EXE}"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 >= 100
      StrCpy $0 "running"
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
  ${If} $1 P<> 0
    ; Each agent woke when it was set; left set, it would stop the agent
    ; this installer starts next.
    System::Call 'kernel32::ResetEvent(p r1)'
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  done:
FunctionEnd
!macroend
!insertmacro STOP_AGENT ""
!insertmacro STOP_AGENT "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "Zolvane Panel" SecMain
  SetShellVarContext current
  Call StopAgent
  ${If} $0 == "running"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running and did not quit. Quit it from its tray icon, then run the installer again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  File "${STAGE}\zolvane_ui_*.dll"
  !if /FileExists "${STAGE}\WebView2Loader.dll"
    File "${STAGE}\WebView2Loader.dll"
  !endif
  ; The page as this version has it: nothing of an older version's page stays.
  RMDir /r "$INSTDIR\ui"
  SetOutPath "$INSTDIR\ui"
  File /r "${STAGE}\ui\*.*"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Started at log-in from the member's own Startup folder.
  CreateShortCut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 SW_SHOWNORMAL "" "${PRODUCT}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $3 $4 $5
  IntFmt $3 "0x%08X" $3
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $3

  ; Without the WebView2 runtime the registration page opens in the
  ; member's web browser instead of a window of the agent's own.
  ReadRegStr $6 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $6 == ""
  ${OrIf} $6 == "0.0.0.0"
    ReadRegStr $6 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $6 == ""
  ${OrIf} $6 == "0.0.0.0"
    MessageBox MB_OK|MB_ICONINFORMATION "The Microsoft Edge WebView2 Runtime is not installed. ${PRODUCT} will open its registration page in your web browser instead of a window of its own." /SD IDOK
  ${EndIf}

  ${GetParameters} $7
  ClearErrors
  ${GetOptions} $7 "/NOREGISTER" $8
  ${If} ${Errors}
    Exec '"$INSTDIR\${EXE}" --register'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.StopAgent
  ${If} $0 == "running"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running and did not quit. Quit it from its tray icon, then uninstall again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\zolvane_ui_*.dll"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\ui"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The member's registration, watermarks and log: kept unless the member
  ; asks, and always by a silent uninstall.
  MessageBox MB_YESNO|MB_ICONQUESTION "Also delete ${PRODUCT}'s data on this computer (its registration, the record of what was sent, and its log)?" /SD IDNO IDNO keep
    RMDir /r "$LOCALAPPDATA\ZolvanePanel"
  keep:
SectionEnd
