# shellcheck shell=bash
# Sourced by tools/package-windows.sh and tools/windows-tests.sh: what
# VORNA.exe needs beside it to run on Windows.

# Copies into directory $2 every DLL and Qt plugin that VORNA.exe loads, from
# the Windows Qt prefix $1 and the posix-threads mingw-w64 runtime, stripped.
stage_windows_runtime() {
  local qt=$1 dest=$2 dll found
  mkdir -p "$dest/platforms" "$dest/imageformats" "$dest/styles"
  cp "$qt"/bin/Qt5{Core,Gui,Widgets,Network}.dll "$dest/"
  cp "$qt/plugins/platforms/qwindows.dll" "$dest/platforms/"
  cp "$qt"/plugins/imageformats/q{jpeg,ico}.dll "$dest/imageformats/"
  cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$dest/styles/"
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    found="$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")"
    [ -f "$found" ] || found="/usr/x86_64-w64-mingw32/lib/$dll"
    [ -f "$found" ] || { echo "cannot find $dll of mingw-w64" >&2; return 1; }
    cp "$found" "$dest/"
  done
  find "$dest" \( -name '*.dll' -o -name '*.exe' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
}

# Fails, naming them, when a program or DLL under directory $1 imports a DLL
# that is neither under $1 nor part of Windows.
check_windows_imports() {
  local dir=$1 binary dll missing=0
  while IFS= read -r binary; do
    while IFS= read -r dll; do
      [ -e "$dir/$dll" ] && continue
      case "${dll,,}" in
        kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll \
          | ws2_32.dll | msvcrt.dll | comdlg32.dll | winmm.dll | imm32.dll | dwmapi.dll | uxtheme.dll \
          | version.dll | netapi32.dll | userenv.dll | iphlpapi.dll | dnsapi.dll | mpr.dll | crypt32.dll \
          | secur32.dll | wtsapi32.dll | shlwapi.dll | setupapi.dll | winspool.drv | bcrypt.dll \
        | d3d11.dll | dxgi.dll | d3d9.dll | opengl32.dll | normaliz.dll | api-ms-win-*) ;;
        *) echo "${binary#"$dir"/} needs $dll, which is not beside it" >&2; missing=1 ;;
      esac
    done < <(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p')
  done < <(find "$dir" \( -name '*.exe' -o -name '*.dll' \))
  return $missing
}

# Windows 7 SP1 is the oldest Windows the release supports. A function a
# binary imports by name that its DLL lacks keeps the program from loading at
# all ("The procedure entry point ... could not be located"), so every
# import of every shipped program and DLL from a system DLL is checked.
#
# The method: Windows 7's own export tables are not at hand here, so each
# system DLL the release imports from has been reviewed, and below are the
# functions of it that Windows 7 SP1 lacks and that mingw-w64's import
# libraries offer (each one's "Minimum supported client" on its Microsoft
# reference page: Windows 8, 8.1 or 10). An import of one of those fails the
# check, and so does an import from a system DLL not reviewed yet (add its
# list, possibly empty, after looking its functions up) or from a DLL that
# Windows 7 does not have at all (shcore, combase, the API sets).
# Functions a binary looks up at run time (GetProcAddress, as the program
# does for GetHostNameW) are not imports and pass.
declare -A windows8_functions=(
  [kernel32.dll]="GetSystemTimePreciseAsFileTime CreateFile2 CopyFile2 GetCurrentThreadStackLimits
    GetOverlappedResultEx SetDefaultDllDirectories AddDllDirectory RemoveDllDirectory
    GetProcessInformation SetProcessInformation GetThreadInformation SetThreadInformation
    PrefetchVirtualMemory GetFirmwareType GetProcessMitigationPolicy SetProcessMitigationPolicy
    InitializeSynchronizationBarrier EnterSynchronizationBarrier DeleteSynchronizationBarrier
    CreateFileMappingFromApp MapViewOfFileFromApp GetCurrentPackageId GetCurrentPackageFullName
    GetCurrentPackageFamilyName DiscardVirtualMemory OfferVirtualMemory ReclaimVirtualMemory
    GetMemoryErrorHandlingCapabilities SetThreadDescription GetThreadDescription
    CreatePseudoConsole ResizePseudoConsole ClosePseudoConsole GetSystemCpuSetInformation
    GetTempPath2A GetTempPath2W"
  [ws2_32.dll]="GetHostNameW GetAddrInfoExCancel GetAddrInfoExOverlappedResult ProcessSocketNotifications"
  [user32.dll]="GetPointerType GetPointerInfo GetPointerFrameInfo GetPointerTouchInfo GetPointerPenInfo
    GetPointerDevices GetPointerDeviceRects EnableMouseInPointer IsMouseInPointerEnabled
    RegisterPointerDeviceNotifications InitializeTouchInjection InjectTouchInput SetCoalescableTimer
    IsImmersiveProcess GetCurrentInputMessageSource SetDisplayAutoRotationPreferences
    GetDisplayAutoRotationPreferences RegisterTouchHitTestingWindow
    LogicalToPhysicalPointForPerMonitorDPI PhysicalToLogicalPointForPerMonitorDPI GetDpiForWindow
    GetDpiForSystem EnableNonClientDpiScaling AdjustWindowRectExForDpi GetSystemMetricsForDpi
    SystemParametersInfoForDpi SetThreadDpiAwarenessContext GetThreadDpiAwarenessContext
    GetWindowDpiAwarenessContext GetAwarenessFromDpiAwarenessContext AreDpiAwarenessContextsEqual
    IsValidDpiAwarenessContext SetProcessDpiAwarenessContext"
  [advapi32.dll]="EventSetInformation AddResourceAttributeAce AddScopedPolicyIDAce"
  [iphlpapi.dll]="GetIfEntry2Ex"
  [bcrypt.dll]="BCryptHash BCryptCreateMultiHash BCryptProcessMultiOperations"
  [gdi32.dll]="" [ole32.dll]="" [oleaut32.dll]="" [shell32.dll]="" [msvcrt.dll]="" [dwmapi.dll]=""
  [uxtheme.dll]="" [imm32.dll]="" [winmm.dll]="" [version.dll]="" [netapi32.dll]="" [userenv.dll]=""
  [mpr.dll]="" [dnsapi.dll]="" [wtsapi32.dll]="" [d3d11.dll]="" [dxgi.dll]=""
)

# Prints "DLL FUNCTION" (DLL in lower case) for every function binary $1
# imports by name.
windows_imports() {
  x86_64-w64-mingw32-objdump -p "$1" | awk '
    /^[ \t]*DLL Name:/ { dll = tolower($3); next }
    /^[ \t]*$/ { dll = "" }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && NF == 3 { print dll, $3 }'
}

# Fails, naming each, when a program or DLL under directory $1 imports from
# a system DLL a function that Windows 7 SP1 lacks (see above).
check_windows7_imports() {
  local dir=$1 binary dll function shipped failed=0
  local -A denied=()
  for dll in "${!windows8_functions[@]}"; do
    for function in ${windows8_functions[$dll]}; do denied["$dll $function"]=1; done
  done
  # The DLLs shipped beside the program, in lower case: theirs are not
  # system imports.
  shipped=" $(find "$dir" -maxdepth 1 -iname '*.dll' -printf '%f\n' | tr 'A-Z' 'a-z' | tr '\n' ' ') "
  while IFS= read -r binary; do
    while read -r dll function; do
      [[ "$shipped" == *" $dll "* ]] && continue
      case "$dll" in
        shcore.dll | combase.dll | d3d12.dll | dcomp.dll | api-ms-win-* | ext-ms-win-*)
          echo "${binary#"$dir"/} imports $function from $dll, which Windows 7 does not have" >&2
          failed=1; continue ;;
      esac
      if [ -z "${windows8_functions[$dll]+reviewed}" ]; then
        echo "${binary#"$dir"/} imports $function from $dll, a DLL not reviewed for Windows 7" \
          "(tools/windows-runtime.sh)" >&2
        failed=1
      elif [ -n "${denied["$dll $function"]+denied}" ]; then
        echo "${binary#"$dir"/} imports $function from $dll, which Windows 7 SP1 lacks" >&2
        failed=1
      fi
    done < <(windows_imports "$binary" | sort -u)
  done < <(find "$dir" \( -name '*.exe' -o -name '*.dll' \))
  return $failed
}
