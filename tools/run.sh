#!/usr/bin/env bash
# Builds the updater and opens it on a demo installation: a Wine prefix of its own with
# the game's registry record, an install folder holding version 1.00 files, and update
# data beside the exe made with the packer. With a display it shows the dialog there;
# without one it starts its own Xvfb, shows the dialog, saves screenshots in
# build/demo/screenshots and says where. With --update-docs it takes them so even with a
# display, and copies them over the README's pictures in docs/.
# With --shipped, it tries a publisher's shipped folder as a player would, building
# nothing: it installs the old version's four files in a prefix of its own (build/try, or
# TRY_FOLDER), runs the shipped exe on the shipped data from a copy of that folder on an
# Xvfb of its own, presses 適用 and then OK on each box, saving a screenshot of each, and
# reports each game file new or old and the version recorded. Exit 0 only when all four
# are new, nothing is left beside them, and 1010 is recorded.
#   tools/run.sh [--update-docs]
#   tools/run.sh --shipped SHIPPED_FOLDER OLD_VERSION_FOLDER
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: tools/run.sh [--update-docs]" >&2
  echo "       tools/run.sh --shipped SHIPPED_FOLDER OLD_VERSION_FOLDER" >&2
  exit 2
}
names=(TESSARAX.exe archive.ini extendZTX101.dat Instdata.pak)
update_docs= shipped= old=
case ${1:-} in
'') ;;
--update-docs) [ $# -eq 1 ] || usage; update_docs=1 ;;
--shipped)
  [ $# -eq 3 ] || usage
  shipped=$(cd "$2" && pwd) || usage
  old=$(cd "$3" && pwd) || usage
  [ -f "$shipped/LumivaneUpdate.exe" ] || { echo "$2 holds no LumivaneUpdate.exe" >&2; exit 2; }
  for f in "${names[@]}"; do
    [ -f "$old/$f" ] || { echo "$3 holds no $f: it must be the old version as installed" >&2; exit 2; }
  done ;;
*) usage ;;
esac

tools/install-deps.sh
demo=$(pwd)/build/demo
if [ -n "$shipped" ]; then
  demo=$(mkdir -p "${TRY_FOLDER:-build/try}" && cd "${TRY_FOLDER:-build/try}" && pwd)
  rm -rf "$demo/wine" "$demo/update" "$demo/screenshots"
else
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 --target shipped_exes
  rm -rf "$demo/update"
  mkdir -p "$demo/files" "$demo/old"
fi
mkdir -p "$demo/update"

xvfb_pid=
stop() {
  WINE_ENV_DISPLAY=x tests/wine-env.sh "$demo/wine" -- wineserver -k 2>/dev/null || true
  [ ! -d "$demo/wine64" ] || tests/wine-env.sh --win64 "$demo/wine64" -- wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap stop EXIT

# The screenshots are taken on an Xvfb of the script's own, whatever display there is, on
# the first display number free (Xvfb finds it and says which).
display=${DISPLAY:-}
[ -z "$update_docs$shipped" ] || display=
if [ -z "$display" ]; then
  rm -f "$demo/display"
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$demo/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$demo/display" ] && break; sleep 0.1; done
  display=:$(head -1 "$demo/display")
fi
wine() { WINE_ENV_DISPLAY=$display tests/wine-env.sh "$demo/wine" "$@"; }

# The game as its installer leaves it: the old version's files, and its registry record.
if [ -z "$shipped" ]; then
  old=$demo/old
  for f in "${names[@]}"; do
    echo "Lumivane 1.00: $f" > "$old/$f"
    echo "Lumivane 1.01: $f" > "$demo/files/$f"
  done
fi
game_unix=$demo/wine/prefix/drive_c/Games/Lumivane
wine -- wineboot --init >/dev/null 2>&1 || true
# Marlett draws the caption buttons. Debian's Wine looks for its own fonts (fonts-wine,
# /usr/share/wine/fonts) at a path it cannot resolve, so the prefix gets the font in its
# Windows font folder, which Wine does read.
cp -u /usr/share/wine/fonts/marlett.ttf "$demo/wine/prefix/drive_c/windows/Fonts/"
mkdir -p "$game_unix"
for f in "${names[@]}"; do cp "$old/$f" "$game_unix/$f"; done
wine reg add 'HKCU\Software\Halvorn\TESSARAX' /v InstallFolder /d 'C:\Games\Lumivane' /f >/dev/null
wine reg add 'HKCU\Software\Halvorn\TESSARAX' /v Version /t REG_BINARY /d e8030000 /f >/dev/null
# Windows' Japanese UI fonts (the dialog's, and the caption's and boxes'), from the IPA fonts.
for font in 'ＭＳ Ｐゴシック' 'MS UI Gothic'; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d 'IPAPGothic' /f >/dev/null
done

if [ -n "$shipped" ]; then
  # The player's copy of the download, so that the publisher's folder stays as it is.
  cp -r "$shipped/." "$demo/update/"
else
  # What a publisher ships: the exe, two files loose, two in the archive, packed by the
  # packer for Windows (a 64-bit exe: in a 64-bit prefix of its own).
  cp build/win32/LumivaneUpdate.exe "$demo/update/"
  cp "$demo/files/archive.ini" "$demo/files/Instdata.pak" "$demo/update/"
  (cd "$demo/files" && "$OLDPWD/tests/wine-env.sh" --win64 "$demo/wine64" \
    "$OLDPWD/build/win32/updpack.exe" pack 'Z:'"${demo//\//\\}"'\update\UpdateData.dat' \
    TESSARAX.exe extendZTX101.dat)
fi

exe='Z:'"${demo//\//\\}"'\update\LumivaneUpdate.exe'
if [ -z "$xvfb_pid" ]; then
  echo "Opening the updater on $display (demo installation: C:\\Games\\Lumivane, version 1.000)."
  wine explorer /desktop=Lumivane,640x480 "$exe"
  exit 0
fi

shots=$demo/screenshots
mkdir -p "$shots"
shot() {
  DISPLAY=$display import -window root -crop 420x380+0+0 +repage "$shots/$1" 2>/dev/null ||
    DISPLAY=$display import -window root "$shots/$1"
}

if [ -n "$shipped" ]; then
  # The screen's pixels, to see when the updater has drawn a window and then holds still.
  screen() { DISPLAY=$display import -window root -crop 420x380+0+0 +repage rgb:- 2>/dev/null | md5sum; }
  colours() { DISPLAY=$display import -window root -crop 420x380+0+0 +repage -format %k info: 2>/dev/null; }
  wine explorer /desktop=Lumivane,420x380 "$exe" &
  runner=$!
  # settle LAST: waits until the updater has ended, or its window is drawn, unlike LAST,
  # and unchanged for a second; then says the screen's sum. 1 once it has ended.
  settle() {
    local now same=0 before=
    for _ in $(seq 1200); do
      kill -0 "$runner" 2>/dev/null || return 1
      now=$(screen)
      if [ "$now" = "$before" ] && [ "$now" != "$1" ] && [ "$(colours)" -gt 8 ]; then
        same=$((same + 1)); [ $same -ge 4 ] && { echo "$now"; return 0; }
      else
        same=0
      fi
      before=$now; sleep 0.25
    done
    echo "the updater neither ended nor held still for 5 minutes" >&2; return 1
  }
  # 適用, the dialog's default button, then OK on each box, each shown first.
  last= n=0
  while [ $n -lt 10 ] && last=$(settle "$last"); do
    n=$((n + 1))
    shot "$n.png"
    DISPLAY=$display xdotool mousemove 210 190 key Return
  done
  wait "$runner" || true
  stop
  result=0
  echo "Tried $shipped on C:\\Games\\Lumivane, as installed from $old:"
  for f in "${names[@]}"; do
    if cmp -s "$game_unix/$f" "$old/$f"; then
      echo "  $f: old"; result=1
    else
      echo "  $f: new, BLAKE3 $(b3sum --no-names "$game_unix/$f")"
    fi
  done
  left=$(cd "$game_unix" && ls -A | grep -vxF -e "${names[0]}" -e "${names[1]}" -e "${names[2]}" -e "${names[3]}" || true)
  [ -z "$left" ] || { echo "  left in the game folder: $(echo $left)"; result=1; }
  version=$(wine reg query 'HKCU\Software\Halvorn\TESSARAX' /v Version 2>/dev/null |
            sed -n 's/.*REG_BINARY[[:space:]]*\([0-9A-Fa-f]\{8\}\).*/\1/p')
  version=$(( 16#${version:6:2}${version:4:2}${version:2:2}${version:0:2} ))
  echo "  the record's Version: $version"
  [ "$version" -eq 1010 ] || result=1
  echo "Screenshots, in the order shown: $(cd "$shots" && ls | sort -n | sed "s|^|$shots/|" | tr '\n' ' ')"
  exit $result
fi

# For the second screenshot, a big Instdata.pak: sparse, so made at once, but copied as
# 1.5 GiB, long enough to be seen half way.
big=$demo/update/Instdata.pak
rm -f "$big" && truncate -s 1536M "$big"
temporary=$game_unix/Instdata.pak.update
rm -f "$temporary"

wine explorer /desktop=Lumivane,420x380 "$exe" &
for _ in $(seq 50); do
  DISPLAY=$display xdotool search --name 'Lumivane' >/dev/null 2>&1 && break
  sleep 0.2
done
sleep 2
shot dialog.png
# A click on 適用 (where the first screenshot shows it); the second shot is taken once
# half of the big file is written.
DISPLAY=$display xdotool mousemove 213 308 click 1
half=$(($(stat -c %s "$big") / 2))
for _ in $(seq 2000); do
  [ "$(stat -c %s "$temporary" 2>/dev/null || echo 0)" -ge "$half" ] && break
  sleep 0.005
done
shot dialog-copying.png
stop
rm -f "$temporary"
echo "The dialog was shown on Xvfb $display; screenshots saved to" \
  "$shots/dialog.png and, during the copy, $shots/dialog-copying.png"
if [ -n "$update_docs" ]; then
  cp "$shots/dialog.png" "$shots/dialog-copying.png" docs/
  echo "and copied to $(pwd)/docs/"
fi
