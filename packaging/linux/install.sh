#!/bin/sh
# Installs Corvane for the current user from the self-extracting archive it came in (run from the
# extracted folder, which holds this script and the program folder "app").
#
#   install.sh [--passive] [--wait-pid PID] [--relaunch]
#
# It asks nothing. With --wait-pid it first waits (at most 60 s) for that process to end and changes
# nothing if it does not. The program goes to ~/.local/opt/corvane (the new copy is unpacked beside
# it and renamed into place; the old copy comes back if that fails), with the command
# ~/.local/bin/corvane and a desktop entry. With --relaunch it starts the installed program, detached.
# Nothing is installed system-wide. Its log is install.log in the update folder.
set -u

wait_pid=""
relaunch=0
while [ $# -gt 0 ]; do
  case "$1" in
    --passive | --quiet | --basic-ui) ;;
    --wait-pid)
      [ $# -ge 2 ] || { echo "install.sh: --wait-pid needs a process id" >&2; exit 2; }
      wait_pid="$2"
      shift
      ;;
    --relaunch) relaunch=1 ;;
    *) echo "install.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

src=$(pwd)
[ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 1; }
case "${XDG_CACHE_HOME:-}" in
  /*) cache="$XDG_CACHE_HOME" ;;
  *) cache="$HOME/.cache" ;;
esac
case "${XDG_DATA_HOME:-}" in
  /*) data="$XDG_DATA_HOME" ;;
  *) data="$HOME/.local/share" ;;
esac
log_dir="$cache/corvane-updater"
mkdir -p "$log_dir" && chmod 700 "$log_dir" 2>/dev/null
exec >>"$log_dir/install.log" 2>&1
say() { echo "$(date -u '+%Y-%m-%dT%H:%M:%SZ') $*"; }
say "installing from $src"

if [ -n "$wait_pid" ]; then
  case "$wait_pid" in
    *[!0-9]*) say "not a process id: $wait_pid; nothing changed"; exit 2 ;;
  esac
  # By the clock: the checks and sleeps themselves take time on a loaded machine.
  deadline=$(($(date +%s) + 60))
  while kill -0 "$wait_pid" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      say "process $wait_pid did not end; nothing changed"
      exit 1
    fi
    sleep 0.1
  done
fi

[ -x "$src/app/corvane" ] || { say "the archive holds no program; nothing changed"; exit 1; }

opt="$HOME/.local/opt"
dest="$opt/corvane"
new="$opt/.corvane.new.$$"
old="$opt/.corvane.old.$$"
mkdir -p "$opt" || { say "cannot create $opt; nothing changed"; exit 1; }
rm -rf "$new"
if ! cp -R "$src/app" "$new"; then
  rm -rf "$new"
  say "cannot copy the program; nothing changed"
  exit 1
fi
if [ -e "$dest" ] && ! mv "$dest" "$old"; then
  rm -rf "$new"
  say "cannot move the installed copy aside; nothing changed"
  exit 1
fi
if ! mv "$new" "$dest"; then
  [ -e "$old" ] && mv "$old" "$dest"
  rm -rf "$new"
  say "cannot put the new copy in place; the old copy is back"
  exit 1
fi
rm -rf "$old"

mkdir -p "$HOME/.local/bin" && ln -sfn "$dest/corvane" "$HOME/.local/bin/corvane"
mkdir -p "$data/applications" && cat >"$data/applications/corvane.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Corvane
Comment=Quantitative trading signals and notes
Exec="$dest/corvane"
Terminal=false
Categories=Office;Finance;
DESKTOP
say "installed into $dest"

if [ "$relaunch" -eq 1 ]; then
  cd "$HOME" && setsid -f "$dest/corvane" </dev/null >/dev/null 2>&1
  say "started $dest/corvane"
fi
exit 0
