; Quillmoor's additions to CPack's NSIS installer (included by packaging/CMakeLists.txt).

!include "FileFunc.nsh"

!define QUILLMOOR_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmoor"
!define QUILLMOOR_FIREWALL_RULE "Quillmoor"
!define QUILLMOOR_APP_ID "Ravelstone.Quillmoor.1"

; The Start-menu shortcut, carrying the taskbar identity that quillmoor.exe gives itself
; (System.AppUserModel.ID), so that the running window groups with the pinned shortcut.
!define QUILLMOOR_LINK "$SMPROGRAMS\$STARTMENU_FOLDER\Quillmoor.lnk"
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

; In the uninstaller, where the template names the Start-menu folder $MUI_TEMP (it is called
; twice, once for each place the folder may have been).
!macro QUILLMOOR_DELETE_SHORTCUT
  Delete "$SMPROGRAMS\$MUI_TEMP\Quillmoor.lnk"
!macroend

; After the files: the inbound firewall rule for the installed exe on private networks, so
; that a peer can connect without the user opening the firewall, and the size that Apps &
; features shows. netsh by its full path: a netsh.exe in the working folder is never run.
!macro QUILLMOOR_INSTALL
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${QUILLMOOR_FIREWALL_RULE}" program="$INSTDIR\quillmoor.exe"'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${QUILLMOOR_FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\quillmoor.exe" enable=yes profile=private'
  Pop $0
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD SHCTX "${QUILLMOOR_UNINSTALL_KEY}" "EstimatedSize" "$0"
!macroend

!macro QUILLMOOR_UNINSTALL
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${QUILLMOOR_FIREWALL_RULE}" program="$INSTDIR\quillmoor.exe"'
  Pop $0
!macroend
