# shellcheck shell=bash
# Sourced by scripts/windows-build and scripts/windows-test: the Wine prefix the Windows programs
# run in (the build's own, build-windows/wine unless WINEPREFIX names another) and its server.
#
# A Wine program that finds no server running starts one, and the prefix's service programs
# with it; they inherit its standard output and keep it open for as long as they run. Whoever
# waits for that output to end (CTest, CMake's test discovery) would wait for the server too.
# So the server is started first, on its own, with the prefix booted, and ended at the end.

ovix_wine_program() {
  command -v wine 2>/dev/null || command -v wine64 2>/dev/null || true
}

# ovix_wine_up PREFIX [LOG]: creates the prefix when it is missing, starts its server to stay and
# boots the prefix (services, registry), all detached from this script's output.
ovix_wine_up() {
  local prefix=$1 log=${2:-/dev/null}
  export WINEPREFIX=$prefix WINEDEBUG=-all
  # Never a window, even where a display is set.
  export DISPLAY=
  mkdir -p "$prefix"
  if [ ! -f "$prefix/system.reg" ]; then
    printf '==> Wine prefix: creating %s\n' "$prefix"
    wineboot --init </dev/null >>"$log" 2>&1 || true
    wineserver -w </dev/null >>"$log" 2>&1 || true
  fi
  # Wine's own fonts (Tahoma, its "MS Shell Dlg", among them) are where Windows keeps its fonts,
  # for the windows and for the offscreen platform of the window tests, which reads that folder.
  local fonts=$prefix/drive_c/windows/Fonts font
  if [ -d /usr/share/wine/fonts ] && [ -d "$fonts" ]; then
    for font in /usr/share/wine/fonts/*.ttf; do
      [ -f "$fonts/${font##*/}" ] || cp "$font" "$fonts/"
    done
  fi
  wineserver -p </dev/null >>"$log" 2>&1 || true
  wineboot </dev/null >>"$log" 2>&1 || true
}

ovix_wine_down() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
}
