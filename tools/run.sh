#!/usr/bin/env bash
# Builds the updater and opens it on a demo installation: a Wine prefix of its own with
# the game's registry record, an install folder holding version 1.00 files, and update
# data beside the exe made with the packer. With a display it shows the dialog there;
# without one it starts its own Xvfb, shows the dialog, saves screenshots in
# build/demo/screenshots and says where. With --update-docs it takes them so even with a
# display, and copies them over the README's pictures in docs/.
#   tools/run.sh [--update-docs]
set -euo pipefail
cd "$(dirname "$0")/.."

update_docs=
case ${1:-} in
'') ;;
--update-docs) update_docs=1 ;;
*) echo "usage: tools/run.sh [--update-docs]" >&2; exit 2 ;;
esac

tools/install-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target LumivaneUpdate updpack

demo=$(pwd)/build/demo
rm -rf "$demo/update"
mkdir -p "$demo/update" "$demo/files"

xvfb_pid=
stop() {
  WINE_ENV_DISPLAY=x tests/wine-env.sh "$demo/wine" -- wineserver -k 2>/dev/null || true
  tests/wine-env.sh --win64 "$demo/wine64" -- wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap stop EXIT

# The screenshots are taken on an Xvfb of the script's own, whatever display there is.
display=${DISPLAY:-}
[ -z "$update_docs" ] || display=
if [ -z "$display" ]; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  sleep 1
fi
wine() { WINE_ENV_DISPLAY=$display tests/wine-env.sh "$demo/wine" "$@"; }

# The game as its installer leaves it, version 1.00.
game_unix=$demo/wine/prefix/drive_c/Games/Lumivane
wine -- wineboot --init >/dev/null 2>&1 || true
# Marlett draws the caption buttons. Debian's Wine looks for its own fonts (fonts-wine,
# /usr/share/wine/fonts) at a path it cannot resolve, so the prefix gets the font in its
# Windows font folder, which Wine does read.
cp -u /usr/share/wine/fonts/marlett.ttf "$demo/wine/prefix/drive_c/windows/Fonts/"
mkdir -p "$game_unix"
for f in TESSARAX.exe archive.ini extendZTX101.dat Instdata.pak; do
  echo "Lumivane 1.00: $f" > "$game_unix/$f"
  echo "Lumivane 1.01: $f" > "$demo/files/$f"
done
wine reg add 'HKCU\Software\Halvorn\TESSARAX' /v InstallFolder /d 'C:\Games\Lumivane' /f >/dev/null
wine reg add 'HKCU\Software\Halvorn\TESSARAX' /v Version /t REG_BINARY /d e8030000 /f >/dev/null
# Windows' Japanese UI fonts (the dialog's, and the caption's and boxes'), from the IPA fonts.
for font in 'ＭＳ Ｐゴシック' 'MS UI Gothic'; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d 'IPAPGothic' /f >/dev/null
done

# What a publisher ships: the exe, two files loose, two in the archive, packed by the
# packer for Windows (a 64-bit exe: in a 64-bit prefix of its own).
cp build/win32/LumivaneUpdate.exe "$demo/update/"
cp "$demo/files/archive.ini" "$demo/files/Instdata.pak" "$demo/update/"
(cd "$demo/files" && "$OLDPWD/tests/wine-env.sh" --win64 "$demo/wine64" \
  "$OLDPWD/build/win32/updpack.exe" pack 'Z:'"${demo//\//\\}"'\update\UpdateData.dat' \
  TESSARAX.exe extendZTX101.dat)

exe='Z:'"${demo//\//\\}"'\update\LumivaneUpdate.exe'
if [ -z "$xvfb_pid" ]; then
  echo "Opening the updater on $display (demo installation: C:\\Games\\Lumivane, version 1.000)."
  wine explorer /desktop=Lumivane,640x480 "$exe"
  exit 0
fi

# For the second screenshot, a big Instdata.pak: sparse, so made at once, but copied as
# 1.5 GiB, long enough to be seen half way.
big=$demo/update/Instdata.pak
rm -f "$big" && truncate -s 1536M "$big"
temporary=$game_unix/Instdata.pak.update
rm -f "$temporary"

shots=$demo/screenshots
mkdir -p "$shots"
shot() {
  DISPLAY=$display import -window root -crop 420x380+0+0 +repage "$shots/$1" 2>/dev/null ||
    DISPLAY=$display import -window root "$shots/$1"
}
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
