; The Windows installer of dbloader: dbloader.exe and dbloader-cli.exe under Program Files, a
; Start-menu shortcut, and an entry under "Apps & features" with its uninstaller. Silent with /S.
; An option, off unless ticked (or /LATENCY given), sets the latency timer of the USB serial
; adapters plugged in while it runs to 1 ms (dbloader-cli adapter --all --latency 1).
;
; makensis -DVERSION=0.0.1.0 -DDIST=<folder with the programs> -DOUTFILE=<setup.exe> installer.nsi
; CPack runs it so (packaging/nsis/NSIS.template.in), on the folder it installed the Windows build
; into (scripts/package-windows.sh). The programs are 64-bit, so the installer is too: it
; installs into the 64-bit Program Files and writes the 64-bit view of the registry.

!ifndef VERSION | DIST | OUTFILE
  !error "define VERSION, DIST and OUTFILE"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "FileFunc.nsh"
!include "Sections.nsh"

!define PRODUCT "dbloader"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
Icon "${__FILEDIR__}\dbloader.ico"
UninstallIcon "${__FILEDIR__}\dbloader.ico"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "LegalCopyright" ""

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "dbloader" SEC_PROGRAMS
  SectionIn RO
  ; For every user: the shortcut in the common Start menu.
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${DIST}\dbloader.exe"
  File "${DIST}\dbloader-cli.exe"
  File "${DIST}\README.md"
  File "${DIST}\README-Windows.txt"
  File "${DIST}\THIRD-PARTY-LICENSES.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\dbloader.exe" "" \
    "$INSTDIR\dbloader.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\dbloader.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The adapters' latency timers: each adapter's own registry value, changed by the installed
; dbloader-cli (which restarts each adapter for it); adapters plugged in later keep theirs.
Section /o "Set the latency timer of the USB serial adapters plugged in now to 1 ms" SEC_LATENCY
  DetailPrint "dbloader-cli adapter --all --latency 1"
  nsExec::ExecToLog '"$INSTDIR\dbloader-cli.exe" adapter --all --latency 1'
  Pop $0
  StrCmp $0 "0" +2
    DetailPrint "Some adapters' latency timers were not set (exit code $0): see above."
SectionEnd

; /LATENCY ticks the option, for a silent install.
Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LATENCY" $1
  IfErrors +2
    SectionSetFlags ${SEC_LATENCY} ${SF_SELECTED}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\dbloader.exe"
  Delete "$INSTDIR\dbloader-cli.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\README-Windows.txt"
  Delete "$INSTDIR\THIRD-PARTY-LICENSES.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: nothing the user put there is removed.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
