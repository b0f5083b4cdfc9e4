; The shop's installer: the program for all users under Program Files, a Start-menu entry, and
; balcor-emissor.ini beside the program from the installer's options. The uninstaller removes the
; program and nothing else: the local store (documents folder) and the fiscal archive (AppData)
; hold the shop's fiscal records and stay where they are.
;
; makensis -DVERSION=<x.y.z> -DICON=<.ico> -DFILES=<files.nsh> -DUNFILES=<uninstall.nsh> -DOUTFILE=<setup.exe>
; Silent:  setup.exe /S [/api-url=URL] [/documento-fiscal=sat|nfce] [/nfce-serie=N] [/D=folder]

; A 64-bit installer for a 64-bit program (Wine without its 32-bit half runs it too).
Target amd64-unicode
!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define APP "Balcor Emissor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BalcorEmissor"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1046 "ProductName" "${APP}"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do ${APP}"
VIAddVersionKey /LANG=1046 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "CompanyName" "Balcor"
VIAddVersionKey /LANG=1046 "LegalCopyright" "Balcor"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var ApiUrl
Var FiscalDocument
Var NfceSeries
Var ApiUrlField
Var FiscalDocumentField
Var NfceSeriesField

!insertmacro MUI_PAGE_DIRECTORY
Page custom SettingsPage SettingsPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

; $1 = the value of option $0 in the command line $2: the text after it up to the next space.
; (FileFunc's GetOptions ends a value at the next "/", and an address is full of them.)
Function OptionValue
  StrLen $3 $0
  StrLen $4 $2
  StrCpy $5 0
  StrCpy $1 ""
  ${DoWhile} $5 < $4
    StrCpy $6 $2 $3 $5
    ${If} $6 == $0
      IntOp $5 $5 + $3
      StrCpy $7 $5
      ${DoWhile} $7 < $4
        StrCpy $6 $2 1 $7
        ${IfThen} $6 == " " ${|} ${ExitDo} ${|}
        IntOp $7 $7 + 1
      ${Loop}
      IntOp $7 $7 - $5
      StrCpy $1 $2 $7 $5
      Return
    ${EndIf}
    IntOp $5 $5 + 1
  ${Loop}
FunctionEnd

!macro Option NAME VAR
  StrCpy $2 $0
  Push $0
  StrCpy $0 "${NAME}"
  Call OptionValue
  Pop $0
  StrCpy ${VAR} $1
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "O ${APP} precisa do Windows de 64 bits." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  ${GetParameters} $0
  !insertmacro Option "/api-url=" $ApiUrl
  !insertmacro Option "/documento-fiscal=" $FiscalDocument
  !insertmacro Option "/nfce-serie=" $NfceSeries
  ${If} $FiscalDocument != ""
  ${AndIf} $FiscalDocument != "sat"
  ${AndIf} $FiscalDocument != "nfce"
    MessageBox MB_ICONSTOP "documento-fiscal deve ser sat ou nfce." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function SettingsPage
  !insertmacro MUI_HEADER_TEXT "Configuração deste caixa" "Deixe em branco para usar o padrão."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 12u "Endereço do escritório (api-url):"
  ${NSD_CreateText} 0 13u 100% 12u $ApiUrl
  Pop $ApiUrlField
  ${NSD_CreateLabel} 0 32u 100% 12u "Documento fiscal (sat ou nfce):"
  ${NSD_CreateText} 0 45u 100% 12u $FiscalDocument
  Pop $FiscalDocumentField
  ${NSD_CreateLabel} 0 64u 100% 12u "Série da NFC-e deste caixa (1 a 999):"
  ${NSD_CreateText} 0 77u 100% 12u $NfceSeries
  Pop $NfceSeriesField
  nsDialogs::Show
FunctionEnd

Function SettingsPageLeave
  ${NSD_GetText} $ApiUrlField $ApiUrl
  ${NSD_GetText} $FiscalDocumentField $FiscalDocument
  ${NSD_GetText} $NfceSeriesField $NfceSeries
  ${If} $FiscalDocument != ""
  ${AndIf} $FiscalDocument != "sat"
  ${AndIf} $FiscalDocument != "nfce"
    MessageBox MB_ICONEXCLAMATION "Documento fiscal: escreva sat ou nfce."
    Abort
  ${EndIf}
FunctionEnd

; One name=value line of the ini, only for an option that was given.
!macro IniLine KEY VALUE
  ${If} ${VALUE} != ""
    FileWrite $9 "${KEY}=${VALUE}$\r$\n"
  ${EndIf}
!macroend

Section "Programa"
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  ; The settings of this PC. An upgrade without options keeps the ini it had.
  ${If} $ApiUrl != ""
  ${OrIf} $FiscalDocument != ""
  ${OrIf} $NfceSeries != ""
    FileOpen $9 "$INSTDIR\balcor-emissor.ini" w
    !insertmacro IniLine "api-url" $ApiUrl
    !insertmacro IniLine "documento-fiscal" $FiscalDocument
    !insertmacro IniLine "nfce-serie" $NfceSeries
    FileClose $9
  ${EndIf}
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\balcor-emissor.exe" "" "$INSTDIR\balcor-emissor.exe" 0
  WriteUninstaller "$INSTDIR\desinstalar.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Balcor"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\balcor-emissor.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\desinstalar.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; The installed files by name, never the whole folder: a store or archive someone placed
  ; under it stays.
  !include "${UNFILES}"
  Delete "$INSTDIR\balcor-emissor.ini"
  Delete "$INSTDIR\desinstalar.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
