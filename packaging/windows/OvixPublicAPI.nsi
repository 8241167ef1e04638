; The Windows installer of the Ovix Public API server, built by scripts/windows-installer with
;   makensis -DVERSION=x.y.z -DPROGRAMS=<folder of the Windows build's result> -DINI=<Windows INI>
;            -DOUTFILE=<setup.exe> OvixPublicAPI.nsi
;
; It installs the server, the demo client and the overlay's font into Program Files, writes the
; server's INI into ProgramData once (an existing one is kept, with its pass phrase), closes the
; INI and the certificate folder to everybody but the administrators, the system and the service,
; registers the service through the server's own --install-service, opens the port in the
; firewall and adds Start-menu entries. The uninstaller takes the service, the firewall rule, the
; programs and the entries away and leaves the INI, the certificates, the logs and the audit
; trail where they are.
;
; Silent installation, for deployment tools:
;   OvixPublicAPI-Setup-x.y.z.exe /S [/PORT=4000] [/DATA=D:\IncubexData\] [/CERT=file.crt]
;       [/KEY=file.key] [/CHAIN=intermediate.crt] [/NOSERVICE] [/D=install folder, last]
; and its removal: "<install folder>\Uninstall.exe" /S

; A 64-bit installer for a 64-bit program: it needs no 32-bit layer (WoW64) on the machine.
Target amd64-unicode
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include nsDialogs.nsh
!include x64.nsh

!ifndef VERSION | PROGRAMS | INI | OUTFILE
  !error "define VERSION, PROGRAMS, INI and OUTFILE (scripts/windows-installer does)"
!endif

!define PRODUCT "Ovix Public API"
!define PUBLISHER "Quellab"
!define SERVICE "OvixPublicAPI"
!define SERVER "OvixPublicAPIApplication.exe"
!define CLIENT "OvixDemoClient.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${SERVICE}"
!define FIREWALL_RULE "Ovix Public API"
; Administrators and the local system, by their well-known SIDs (the names differ by language).
!define ADMINS "*S-1-5-32-544"
!define SYSTEM "*S-1-5-18"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PUBLISHER}\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Var DataDir      ; ProgramData's folder of the server: INI, certificates, logs, audit trail
Var IniFile
Var Port
Var DataFolder   ; the installation's data folder ([Database] Path)
Var CertFile
Var KeyFile
Var ChainFile
Var PortField
Var DataField

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
Page custom SettingsPage SettingsPageLeave
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} runs on 64-bit Windows only." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  StrCpy $DataDir "$APPDATA\${PUBLISHER}\${PRODUCT}"
  StrCpy $IniFile "$DataDir\OvixPublicAPI.ini"
  StrCpy $Port "4000"
  StrCpy $DataFolder "D:\IncubexData\"
  StrCpy $CertFile "$DataDir\cert\quellab-ovix-server.crt"
  StrCpy $KeyFile "$DataDir\cert\quellab-ovix-server.key"
  StrCpy $ChainFile ""
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PORT=" $0
  ${IfNot} ${Errors}
    StrCpy $Port $0
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/DATA=" $0
  ${IfNot} ${Errors}
    StrCpy $DataFolder $0
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CERT=" $0
  ${IfNot} ${Errors}
    StrCpy $CertFile $0
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/KEY=" $0
  ${IfNot} ${Errors}
    StrCpy $KeyFile $0
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CHAIN=" $0
  ${IfNot} ${Errors}
    StrCpy $ChainFile $0
  ${EndIf}
  ; An INI that is there already (a reinstallation, an upgrade) is kept: its port and data
  ; folder are the ones the server uses, whatever the command line says.
  ${If} ${FileExists} "$IniFile"
    ReadINIStr $0 "$IniFile" "Connection" "Port"
    ${If} $0 != ""
      StrCpy $Port $0
    ${EndIf}
    ReadINIStr $0 "$IniFile" "Database" "Path"
    ${If} $0 != ""
      StrCpy $DataFolder $0
    ${EndIf}
  ${EndIf}
  Call ApplyServiceOption
  Call CheckPort
FunctionEnd

; A port is a whole number from 1 to 65535; a silent installation with another one stops here.
Function CheckPort
  IntOp $0 $Port + 0
  ${If} "$0" != "$Port"
  ${OrIf} $0 < 1
  ${OrIf} $0 > 65535
    MessageBox MB_ICONSTOP "The port must be a number from 1 to 65535, not '$Port'." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
FunctionEnd

Function SettingsPage
  !insertmacro MUI_HEADER_TEXT "Settings" "The port the server listens on and the installation's data folder."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 12u "HTTPS port:"
  Pop $0
  ${NSD_CreateNumber} 0 13u 60u 12u "$Port"
  Pop $PortField
  ${NSD_CreateLabel} 0 36u 100% 12u "Data folder (MainDB.fdb, PatientsDB.fdb, the slides):"
  Pop $0
  ${NSD_CreateDirRequest} 0 49u 100% 12u "$DataFolder"
  Pop $DataField
  ${NSD_CreateLabel} 0 72u 100% 36u "An INI that is already there is kept as it is. The certificate and its key go into $DataDir\cert; the key's pass phrase is set in the INI after the installation."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function SettingsPageLeave
  ${NSD_GetText} $PortField $Port
  ${NSD_GetText} $DataField $DataFolder
  IntOp $0 $Port + 0
  ${If} "$0" != "$Port"
  ${OrIf} $0 < 1
  ${OrIf} $0 > 65535
    MessageBox MB_ICONEXCLAMATION "The port must be a number from 1 to 65535."
    Abort
  ${EndIf}
FunctionEnd

; icacls FOLDER-OR-FILE: only the administrators, the system and (once it exists) the service.
!macro Restrict Path Inherit
  nsExec::ExecToLog 'icacls "${Path}" /inheritance:r /grant:r ${ADMINS}:${Inherit}F ${SYSTEM}:${Inherit}F'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Warning: icacls could not restrict ${Path} (exit $0): restrict it by hand"
  ${EndIf}
!macroend

Section "Server and demo client" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; A running service holds the program file: an upgrade stops it first and starts it again.
  StrCpy $R9 ""
  ${If} ${FileExists} "$INSTDIR\${SERVER}"
    nsExec::ExecToStack 'sc query ${SERVICE}'
    Pop $0
    Pop $1
    ${If} $0 == 0
      StrCpy $R9 "registered"
      nsExec::ExecToLog 'net stop ${SERVICE}'
      Pop $0
    ${EndIf}
  ${EndIf}
  File "${PROGRAMS}\${SERVER}"
  File "${PROGRAMS}\DejaVuSans-Bold.ttf"
  File /nonfatal "${PROGRAMS}\${CLIENT}"
  ${IfNot} ${FileExists} "$INSTDIR\OvixDemoClient.ini"
    File "${PROGRAMS}\OvixDemoClient.ini"
  ${EndIf}
  WriteINIStr "$INSTDIR\OvixDemoClient.ini" "Server" "ServerPort" "$Port"

  ; The server's INI, written once: a later installation keeps what the administrator set.
  CreateDirectory "$DataDir"
  CreateDirectory "$DataDir\cert"
  ${IfNot} ${FileExists} "$IniFile"
    SetOutPath "$DataDir"
    File "/oname=OvixPublicAPI.ini" "${INI}"
    WriteINIStr "$IniFile" "Certificate" "CertificateFile" "$CertFile"
    WriteINIStr "$IniFile" "Certificate" "KeyFile" "$KeyFile"
    WriteINIStr "$IniFile" "Certificate" "IntermediateCertificateFile" "$ChainFile"
    WriteINIStr "$IniFile" "Log" "LogFile" "$DataDir\OvixPublicAPI.log"
    WriteINIStr "$IniFile" "Log" "AuditLogFiles" "$DataDir\AuditLogs\"
    WriteINIStr "$IniFile" "Log" "AuditEventFiles" "$DataDir\AuditLogs\events\"
    WriteINIStr "$IniFile" "Database" "Path" "$DataFolder"
    WriteINIStr "$IniFile" "Connection" "Port" "$Port"
    FlushINI "$IniFile"
    DetailPrint "Settings written to $IniFile"
  ${Else}
    DetailPrint "Settings kept as they are in $IniFile"
  ${EndIf}
  ; The INI holds the key's pass phrase and the cert folder the key.
  !insertmacro Restrict "$IniFile" ""
  !insertmacro Restrict "$DataDir\cert" "(OI)(CI)"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${SERVER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The port, open for the server program only.
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=$Port program="$INSTDIR\${SERVER}"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Warning: the firewall rule for port $Port was not added (netsh exit $0)"
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Ovix Public API Server.lnk" "$INSTDIR\${SERVER}" '--config "$IniFile"'
  ${If} ${FileExists} "$INSTDIR\${CLIENT}"
    CreateShortCut "$SMPROGRAMS\${PRODUCT}\Ovix Demo Client.lnk" "$INSTDIR\${CLIENT}"
  ${EndIf}
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"
SectionEnd

Section "Windows service (starts with the machine)" SecService
  nsExec::ExecToStack 'sc query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    nsExec::ExecToLog '"$INSTDIR\${SERVER}" --install-service --config "$IniFile"'
    Pop $0
    ${If} $0 != 0
      MessageBox MB_ICONEXCLAMATION "The service could not be registered (exit $0); see the details." /SD IDOK
      Goto done
    ${EndIf}
  ${EndIf}
  ; The service's own account reads the INI and the key when it runs as NT SERVICE\${SERVICE}.
  nsExec::ExecToLog 'icacls "$IniFile" /grant "NT SERVICE\${SERVICE}:R"'
  Pop $0
  nsExec::ExecToLog 'icacls "$DataDir\cert" /grant "NT SERVICE\${SERVICE}:(OI)(CI)R"'
  Pop $0
  ; It starts when its set-up passes the check; otherwise the details say what to fix first.
  nsExec::ExecToLog '"$INSTDIR\${SERVER}" --check --config "$IniFile"'
  Pop $0
  ${If} $0 == 0
    nsExec::ExecToLog 'net start ${SERVICE}'
    Pop $0
  ${Else}
    DetailPrint "The service is registered but not started: set the certificate, its pass phrase and the data folder in $IniFile, then: net start ${SERVICE}"
  ${EndIf}
  done:
SectionEnd

; /NOSERVICE leaves the service out (its section is declared above this function).
Function ApplyServiceOption
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOSERVICE" $0
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecService}
  ${EndIf}
FunctionEnd

; An upgrade without the service section starts the service it stopped.
Function .onInstSuccess
  ${If} $R9 == "registered"
  ${AndIfNot} ${SectionIsSelected} ${SecService}
    nsExec::ExecToLog 'net start ${SERVICE}'
    Pop $0
  ${EndIf}
FunctionEnd

LangString DESC_Program ${LANG_ENGLISH} "The server, the demo client, the overlay's font and the settings file."
LangString DESC_Service ${LANG_ENGLISH} "Registers the service ${SERVICE}, which starts with the machine."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} $(DESC_Program)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} $(DESC_Service)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  ; --uninstall-service stops a running service before it removes it.
  nsExec::ExecToStack 'sc query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 == 0
    nsExec::ExecToLog '"$INSTDIR\${SERVER}" --uninstall-service'
    Pop $0
  ${EndIf}
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  Delete "$INSTDIR\${SERVER}"
  Delete "$INSTDIR\${CLIENT}"
  Delete "$INSTDIR\DejaVuSans-Bold.ttf"
  Delete "$INSTDIR\OvixDemoClient.ini"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$INSTDIR\.."
  Delete "$SMPROGRAMS\${PRODUCT}\*.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  SetShellVarContext all
  DetailPrint "Kept: the settings, certificates, logs and audit trail in $APPDATA\${PUBLISHER}\${PRODUCT}"
SectionEnd
