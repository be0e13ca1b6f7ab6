#!/bin/bash
# Runs the selected steps of /vm/scenarios inside the VM's chroot, each in its
# own bash under its own time-out, and records one result line per step in
# /results/results.txt (and on the console, prefixed "VMTEST").
# A step ends with status 0 (passed), 77 (skipped) or anything else (failed);
# it explains itself with "DETAIL: ", "SKIP: ", "FAIL: " and "INFO: " lines.
source /vm/lib.sh

RESULTS=/results/results.txt
mkdir -p /results/logs "$ZVVM_STATE"
declare -A OUTCOME

record() { # record KIND NAME TEXT
  local line="$1 $2${3:+: $3}"
  echo "$line" >>"$RESULTS"
  echo "VMTEST $line" >/dev/console
}

# What a step needs, checked before it runs: prints "SKIP reason" for a
# product part not built yet, "FAIL reason" for a part of this stage itself.
# Checked once per need (asking the programs for --help takes a second under
# emulation); sets NEED_VERDICT, not printed: a $(...) would lose the cache.
declare -A NEED_CACHE
need_verdict() {
  [[ -n ${NEED_CACHE[$1]+set} ]] || NEED_CACHE[$1]=$(check_need "$1")
  NEED_VERDICT=${NEED_CACHE[$1]}
}
check_need() {
  case $1 in
    -) ;;
    vmtool) [[ -x $VMTOOL ]] || echo "FAIL zvvmtool not built (see vm/zvvmtool-build.log)" ;;
    client)
      if [[ ! -x $ZVCLIENT ]]; then echo "SKIP zvclient not built"
      elif ! client_has_features; then echo "SKIP zvclient has no control (-t) and daemon (-n) options yet"; fi ;;
    server)
      if [[ ! -x $TESTSERVER ]]; then echo "SKIP zvtestserver not built"
      elif ! server_has_features; then echo "SKIP zvtestserver has no --mass-storage or --super-loopback device yet"; fi ;;
    *) echo "FAIL unknown need '$1' in the scenario table" ;;
  esac
}

# The stage's own end: QEMU is killed zvvm.wall seconds of host time after
# it started. From 30 s before that no step starts and a running step is
# stopped, so that every step still gets its result line.
WALL_LIMIT=$(sed -n 's/.* zvvm\.wall=\([0-9]*\).*/\1/p' /proc/cmdline)
WALL_END_CS=$(((${WALL_LIMIT:-1200} - 30) * 100))

# The processes running under PID, one command line each (counted).
step_processes() {
  local p ppid stat cmd
  local -A parent
  for p in /proc/[0-9]*; do
    read -r stat 2>/dev/null <"$p/stat" || continue
    stat=${stat##*) }; stat=${stat#* }; parent[${p#/proc/}]=${stat%% *}
  done
  for p in "${!parent[@]}"; do
    ppid=$p
    while [[ -n $ppid && $ppid != 0 && $ppid != 1 && $ppid != "$1" ]]; do ppid=${parent[$ppid]:-}; done
    [[ $ppid == "$1" && $p != "$1" ]] || continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")
    # (the step's own subshells and pauses say nothing)
    [[ -n $cmd && $cmd != "sleep "* && $cmd != "bash /vm/steps.sh "* ]] && echo "${cmd% }"
  done | sort | uniq -c | awk '{ n = $1; sub(/^ *[0-9]+ /, ""); print (n > 1 ? $0 " (" n "x)" : $0) }' |
    head -8 | paste -sd ';' | sed 's/;/; /g'
}

# run_step NAME LIMIT LOG: runs the step in a session of its own and stops
# it (TERM to the whole session, KILL 5 s later) once LIMIT seconds of the
# guest's clock have passed, or the stage's time is up. Its status; STOPPED
# says why it was stopped and what it was doing then (empty when it ended by
# itself), TOOK how long it ran.
run_step() {
  local name=$1 limit=$2 log=$3 pid up0 wall0 why="" running w_start w_limit w_what rc
  : >"$ZVVM_WAITING"
  setsid bash /vm/steps.sh "$name" >"$log" 2>&1 </dev/null &
  pid=$!
  clock_now
  up0=$UP_CS wall0=$WALL_CS
  while ! pid_gone "$pid"; do
    clock_now
    if ((UP_CS - up0 >= limit * 100)); then
      why="timed out after ${limit}s"
    elif ((WALL_CS >= WALL_END_CS)); then
      why="stopped after $(seconds_of $((UP_CS - up0)))s of its ${limit}s: the stage's time is up (${WALL_LIMIT}s of host time)"
    fi
    if [[ -n $why ]]; then
      w_what=""
      read -r w_start w_limit w_what 2>/dev/null <"$ZVVM_WAITING"
      [[ -n $w_what ]] && why+="; waiting for: $w_what (${w_limit}s allowed, $(seconds_of $((UP_CS - w_start)))s gone)"
      running=$(step_processes "$pid")
      why+="; running: ${running:-nothing but the step script}"
      kill -TERM -- -"$pid" 2>/dev/null
      wait_until 5 pid_gone "$pid" || kill -KILL -- -"$pid" 2>/dev/null
      break
    fi
    pause 0.2
  done
  wait "$pid"
  rc=$?
  STOPPED=$why
  clock_now
  TOOK="$(seconds_of $((UP_CS - up0)))s; $(seconds_of $((WALL_CS - wall0)))s host time"
  return $rc
}

while read -r name timeout needs after kind description; do
  [[ -z $name || $name == \#* ]] && continue
  grep -qx "$name" /vm/selected || continue
  reason=""; verdict=""
  # A step that cannot run yet is skipped, whatever came before it.
  for n in ${needs//,/ }; do
    need_verdict "$n"
    r=$NEED_VERDICT
    [[ -n $r ]] && { verdict=${r%% *}; reason=${r#* }; break; }
  done
  if [[ -z $verdict ]]; then
    for a in ${after//,/ }; do
      [[ $a == - ]] && continue
      case ${OUTCOME[$a]:-none} in
        PASS) ;;
        SKIP) verdict=SKIP; reason="needs $a, which was skipped" ;;
        *) [[ $verdict == SKIP ]] || { verdict=FAIL; reason="not run: $a did not pass"; } ;;
      esac
    done
  fi
  if [[ -n $verdict ]]; then
    OUTCOME[$name]=$verdict
    record "$verdict" "$name" "$reason"
    continue
  fi

  log=/results/logs/$name.log
  clock_now
  if ((WALL_CS + 1000 > WALL_END_CS)); then
    OUTCOME[$name]=FAIL
    record FAIL "$name" "not run: the stage's time is up ($(seconds_of "$WALL_CS")s of ${WALL_LIMIT}s of host time gone)"
    continue
  fi
  echo "VMTEST step $name (up to ${timeout}s) at $(seconds_of "$UP_CS")s ($(seconds_of "$WALL_CS")s host time): $description" >/dev/console
  run_step "$name" "$timeout" "$log"
  rc=$?
  grep '^INFO: ' "$log" | sed 's/^INFO: //' | while read -r text; do record INFO "$name" "$text"; done
  if [[ -n $STOPPED ]]; then
    verdict=FAIL; reason=$STOPPED
  else
    case $rc in
      0) verdict=PASS; reason=$(sed -n 's/^DETAIL: //p' "$log" | awk 'NR > 1 { printf "; " } { printf "%s", $0 }') ;;
      77) verdict=SKIP; reason=$(grep '^SKIP: ' "$log" | tail -1 | sed 's/^SKIP: //') ;;
      *) verdict=FAIL; reason=$(grep '^FAIL: ' "$log" | tail -1 | sed 's/^FAIL: //')
         [[ -n $reason ]] || reason="status $rc: $(tail -1 "$log")" ;;
    esac
  fi
  # Leave nothing running that a later step could trip over.
  cleanup_after_step "$name" "$verdict"
  OUTCOME[$name]=$verdict
  [[ $kind == info && $verdict == PASS ]] && verdict=DONE
  record "$verdict" "$name" "${reason:+$reason }($TOOK)"
done </vm/scenarios
# The programs' own logs, for a look after the run (not the images).
mkdir -p /results/files
(cd "$ZVVM_STATE" && find . -type f \( -name '*.log' -o -name '*.out' -o -name '*.err' -o -name '*.ini' \) \
  -exec cp --parents {} /results/files/ \;) 2>/dev/null
exit 0
