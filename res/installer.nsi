; The Windows installer of dbloader: dbloader.exe and dbloader-cli.exe under Program Files, a
; Start-menu shortcut, and an entry under "Apps & features" with its uninstaller. Silent with /S.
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

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "dbloader"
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
