; Quillmoor's parts of the Windows installer (included by packaging/windows/NSIS.template.in).

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define QUILLMOOR_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmoor"
!define QUILLMOOR_FIREWALL_RULE "Quillmoor"
!define QUILLMOOR_APP_ID "Ravelstone.Quillmoor.1"

; Is Quillmoor running? quillmoor.exe holds a named mutex while it runs (app/running_marker.cpp):
; "Global\Ravelstone.Quillmoor", or "Local\Ravelstone.Quillmoor" where Windows refuses the
; global one. A mutex that exists but may not be opened (ERROR_ACCESS_DENIED: another user's)
; counts as well. A version without the mutex is found by its exe: Windows lets nobody open
; the image of a running program for writing. Pushes 1 (running) or 0.
!macro QUILLMOOR_RUNNING_FUNCTION UN
Function ${UN}quillmoor_running
  Push $0
  Push $1
  Push $2
  StrCpy $2 0
  ; SYNCHRONIZE (0x00100000), not inherited.
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Global\Ravelstone.Quillmoor") p .r0 ?e'
  Pop $1
  ${If} $0 P<> 0
  ${OrIf} $1 = 5
    StrCpy $2 1
  ${EndIf}
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\Ravelstone.Quillmoor") p .r0 ?e'
  Pop $1
  ${If} $0 P<> 0
  ${OrIf} $1 = 5
    StrCpy $2 1
  ${EndIf}
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\quillmoor.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\quillmoor.exe" a
    ${If} ${Errors}
      StrCpy $2 1
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Returns once Quillmoor is not running. Interactive: asks until the user has closed it
; (Retry) or gives up (Cancel). Silent (/S): never asks. Cancel and a silent run end Setup
; with exit code 2 and nothing changed.
Function ${UN}quillmoor_wait_until_closed
  Push $0
  check:
  Call ${UN}quillmoor_running
  Pop $0
  StrCmp $0 0 closed
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Quillmoor is running. Close it and click Retry" /SD IDCANCEL IDRETRY check
  SetErrorLevel 2
  Quit
  closed:
  Pop $0
FunctionEnd
!macroend
!insertmacro QUILLMOOR_RUNNING_FUNCTION ""
!insertmacro QUILLMOOR_RUNNING_FUNCTION "un."

; One shortcut directly in the Start menu's Programs (no folder, no Uninstall shortcut: Apps &
; features uninstalls), carrying the taskbar identity that quillmoor.exe gives itself
; (System.AppUserModel.ID), so that the running window groups with the pinned shortcut.
!define QUILLMOOR_LINK "$SMPROGRAMS\Quillmoor.lnk"
!macro QUILLMOOR_CREATE_SHORTCUT
  CreateShortCut "${QUILLMOOR_LINK}" "$INSTDIR\quillmoor.exe" "" "$INSTDIR\quillmoor.exe" 0
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  ; IShellLinkW, through its IPersistFile and IPropertyStore.
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r0'
  IntCmp $0 0 0 quillmoor_aumid_done quillmoor_aumid_done
  System::Call '$1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r2) i .r0'
  IntCmp $0 0 0 quillmoor_aumid_link quillmoor_aumid_link
  System::Call '$2->5(w "${QUILLMOOR_LINK}", i 2) i .r0'
  IntCmp $0 0 0 quillmoor_aumid_file quillmoor_aumid_file
  System::Call '$1->0(g "{886d8eeb-8cf2-4446-8d02-cdba1dbdcf99}", *p .r3) i .r0'
  IntCmp $0 0 0 quillmoor_aumid_file quillmoor_aumid_file
  ; PKEY_AppUserModel_ID and a PROPVARIANT of type VT_LPWSTR (31).
  System::Call '*(g "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r4'
  System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, w "${QUILLMOOR_APP_ID}") p .r5'
  System::Call '$3->6(p r4, p r5) i .r0'
  IntCmp $0 0 0 quillmoor_aumid_store quillmoor_aumid_store
  System::Call '$3->7() i .r0'
  System::Call '$2->6(p 0, i 1) i .r0'
  quillmoor_aumid_store:
  System::Free $4
  System::Free $5
  System::Call '$3->2()'
  quillmoor_aumid_file:
  System::Call '$2->2()'
  quillmoor_aumid_link:
  System::Call '$1->2()'
  quillmoor_aumid_done:
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
!macroend

!macro QUILLMOOR_DELETE_SHORTCUT
  Delete "${QUILLMOOR_LINK}"
!macroend

; The inbound firewall rule for the installed exe, TCP only: on private networks, and on
; public ones as well when ALLOW_PUBLIC is 1. netsh by its full path: a netsh.exe in the
; working folder is never run. A rule of an earlier install is replaced.
!macro QUILLMOOR_ALLOW_FIREWALL ALLOW_PUBLIC
  Push $0
  Push $1
  StrCpy $1 "private"
  ${If} ${ALLOW_PUBLIC} == 1
    StrCpy $1 "private,public"
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${QUILLMOOR_FIREWALL_RULE}" program="$INSTDIR\quillmoor.exe"'
  Pop $0
  DetailPrint "Firewall rule ${QUILLMOOR_FIREWALL_RULE}: inbound TCP to quillmoor.exe on $1 networks"
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${QUILLMOOR_FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\quillmoor.exe" protocol=TCP profile=$1 enable=yes description="Lets other computers connect to Quillmoor to send files and chat."'
  Pop $0
  Pop $1
  Pop $0
!macroend

!macro QUILLMOOR_REMOVE_FIREWALL
  Push $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${QUILLMOOR_FIREWALL_RULE}" program="$INSTDIR\quillmoor.exe"'
  Pop $0
  Pop $0
!macroend

; The Apps & features entry: no Modify and no Repair button there (re-running Setup repairs),
; the install folder, and the size.
!macro QUILLMOOR_WRITE_UNINSTALL_KEY VERSION PUBLISHER
  Push $0
  Push $1
  Push $2
  WriteRegStr HKLM "${QUILLMOOR_UNINSTALL_KEY}" "DisplayName" "Quillmoor"
  WriteRegStr HKLM "${QUILLMOOR_UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${QUILLMOOR_UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${QUILLMOOR_UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillmoor.exe,0"
  WriteRegStr HKLM "${QUILLMOOR_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${QUILLMOOR_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${QUILLMOOR_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${QUILLMOOR_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${QUILLMOOR_UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${QUILLMOOR_UNINSTALL_KEY}" "EstimatedSize" "$0"
  Pop $2
  Pop $1
  Pop $0
!macroend

; Earlier installers kept the install folder in HKLM\Software\Ravelstone\Quillmoor and left
; an empty HKLM\Software\Ravelstone behind. The program's own settings are per user (HKCU) and
; stay.
!macro QUILLMOOR_FORGET_OLD_KEYS
  DeleteRegKey HKLM "Software\Ravelstone\Quillmoor"
  DeleteRegKey /ifempty HKLM "Software\Ravelstone"
!macroend
