# Sourced by e2e.sh and planted.sh: what both scripts do the same way. Uses the sourcing script's
# E2E_WINE_RUN, E2E_HELPER, box_title and case_name.

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

note() { echo "-- $*"; }

# --- every way out ends what the case started ---------------------------------------------------
# The Windows programs a case starts (start_program) are ended when the script exits, by a failed
# check included, so none of them lives on into the next case (where its box would be taken for
# that case's). at_exit adds a command of the case's own to run then (a holder to release, a
# tmpfs to unmount): use it instead of a trap on EXIT, which would replace this one.
started=()
boxes=()
exit_commands=()
at_exit() { exit_commands+=("$1"); }
end_started() {
  local pid
  for pid in "${started[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  started=()
}
# forget_started PID: PID has been waited for (its number may be another process's from now on).
forget_started() {
  local others=() other
  for other in "${started[@]}"; do [ "$other" = "$1" ] || others+=("$other"); done
  started=("${others[@]}")
}
on_exit() {
  local command
  end_started
  for command in "${exit_commands[@]}"; do eval "$command" || true; done
}
trap on_exit EXIT

# Ends this prefix's Wine server and waits until it and its service processes are gone.
stop_wine() {
  "$E2E_WINE_RUN" wineserver -k >/dev/null 2>&1 || true
  "$E2E_WINE_RUN" wineserver -w >/dev/null 2>&1 || true
}

# Makes this prefix when it is missing and starts its server for the script's whole run (its
# "cleanup" case ends it), with Wine's service processes (started apart from any output a case
# reads) and its desktop process, held up by a hidden window of the helper. Wine starts the
# desktop process (explorer.exe) for the first window and closes it once no program uses the
# desktop, so without the holder every run of the setup starts it anew; on a busy machine, under
# emulation, such a start can fail ("The explorer process failed to start", "no driver could be
# loaded"), and that run gets no window and no message box: exit code 1 at once. Started here,
# with retries, it is up before any case runs; the "cleanup" case's stop_wine ends the holder.
start_wine() {
  "$E2E_WINE_RUN" --make-prefix || return 1
  "$E2E_WINE_RUN" wineserver -p >/dev/null 2>&1 || true
  "$E2E_WINE_RUN" cmd /c exit </dev/null >/dev/null 2>&1 || return 1
  local ready="$E2E_WORK/desktop.ready" i
  rm -f "$ready"
  "$E2E_WINE_RUN" "$E2E_HELPER" desktop </dev/null >"$ready" 2>"$E2E_WORK/desktop.err" &
  local holder=$!
  for ((i = 0; i < 1800; i++)); do  # a guard against a hang: ready within seconds
    if grep -q ready "$ready" 2>/dev/null; then return 0; fi
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  cat "$E2E_WORK/desktop.err" >&2
  return 1
}

# --- running a setup program ---------------------------------------------------------------------
# Each program's Wine messages (errors only) go to a file of its own and then into the case's
# log: they say why a program ended without showing anything (a display it could not open, a
# server it could not reach). The time limit only guards against a hang.
declare -A wine_messages=()

# start_program EXE [ARGS...]: starts a Windows program in the background; sets program (its
# process id, for finish_program). E2E_WINEDEBUG, when set, names Wine's messages in place of the
# errors only.
start_program() {
  local messages
  messages=$(mktemp "${TMPDIR:-/tmp}/wine-messages.XXXXXX")
  WINEDEBUG=${E2E_WINEDEBUG:--all,err+all} timeout 200 "$E2E_WINE_RUN" "$@" >/dev/null 2>"$messages" &
  program=$!
  started+=("$program")
  wine_messages[$program]=$messages
}

# read_box WINDOW: the text of the error box that is up (as UTF-8), then closes it with Return
# and waits until it is gone.
read_box() {
  local window=$1 text="" try
  # The window can show before its text is in place: ask again until there is some.
  for ((try = 0; try < 10; try++)); do
    text=$(timeout 60 "$E2E_WINE_RUN" "$E2E_HELPER" boxtext "$box_title" 2>/dev/null) || text=""
    [ -z "$text" ] || break
    sleep 0.5
  done
  # The box's text comes in the ANSI code page (1252 here): as UTF-8 for the comparisons.
  if ! iconv -f UTF-8 -t UTF-8 <<<"$text" >/dev/null 2>&1; then
    text=$(iconv -f CP1252 -t UTF-8 <<<"$text")
  fi
  boxes+=("${text:-(a box without text)}")
  timeout 60 xdotool windowfocus --sync "$window" key Return || fail "cannot close the box: $text"
  while xdotool search --onlyvisible --name "^$box_title\$" 2>/dev/null | grep -qx "$window"; do
    sleep 0.1
  done
}

# finish_program PID [MESSAGES-COPY]: closes every error box that comes up (of any program of the
# case) until the program PID has ended. Sets rc (its exit code) and adds the boxes' texts to
# boxes; waited is the time it ran, in tenths of a second. MESSAGES-COPY, when given, keeps a
# copy of Wine's messages.
finish_program() {
  local pid=$1 copy=${2:-} window start=$SECONDS
  while kill -0 "$pid" 2>/dev/null; do
    window=$(xdotool search --onlyvisible --name "^$box_title\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$window" ]; then
      read_box "$window"
    else
      sleep 0.1
    fi
  done
  waited=$(((SECONDS - start) * 10))
  rc=0
  wait "$pid" || rc=$?
  forget_started "$pid"
  [ "$rc" != 124 ] || note "ended by the time limit: it hung"
  local messages=${wine_messages[$pid]:-}
  if [ -s "$messages" ]; then
    note "Wine's messages:"
    head -c 4000 "$messages" | sed 's/^/     /'
  fi
  if [ -n "$copy" ]; then cp "$messages" "$copy"; fi
  rm -f "$messages"
}

# run_to_box EXE [MESSAGES-FILE [ARGS...]]: runs a setup program to its end, reading and closing
# every error box that comes up. Sets rc (exit code), box (the boxes' texts, as UTF-8, one after
# the other; empty when none came up) and waited (tenths of a second until the program ended).
# MESSAGES-FILE, when given, keeps a copy of Wine's messages.
run_to_box() {
  local exe=$1 copy=${2:-}
  shift $(($# < 2 ? $# : 2))
  boxes=()
  start_program "$exe" "$@"
  finish_program "$program" "$copy"
  box=$(printf '%s\n' "${boxes[@]}")
  [ ${#boxes[@]} -gt 0 ] || box=""
}
