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
