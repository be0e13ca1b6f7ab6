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
  echo "VMTEST step $name (up to ${timeout}s) at $(uptime_s)s: $description" >/dev/console
  start=$(uptime_s)
  timeout -k 5 "$timeout" bash /vm/steps.sh "$name" >"$log" 2>&1 </dev/null
  rc=$?
  took=$(awk -v a="$start" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }')
  grep '^INFO: ' "$log" | sed 's/^INFO: //' | while read -r text; do record INFO "$name" "$text"; done
  case $rc in
    0) verdict=PASS; reason=$(sed -n 's/^DETAIL: //p' "$log" | awk 'NR > 1 { printf "; " } { printf "%s", $0 }') ;;
    77) verdict=SKIP; reason=$(grep '^SKIP: ' "$log" | tail -1 | sed 's/^SKIP: //') ;;
    124|137) verdict=FAIL; reason="timed out after ${timeout}s" ;;
    *) verdict=FAIL; reason=$(grep '^FAIL: ' "$log" | tail -1 | sed 's/^FAIL: //')
       [[ -n $reason ]] || reason="status $rc: $(tail -1 "$log")" ;;
  esac
  # Leave nothing running that a later step could trip over.
  cleanup_after_step "$name" "$verdict"
  OUTCOME[$name]=$verdict
  [[ $kind == info && $verdict == PASS ]] && verdict=DONE
  record "$verdict" "$name" "${reason:+$reason }(${took}s)"
done </vm/scenarios
# The programs' own logs, for a look after the run (not the images).
mkdir -p /results/files
(cd "$ZVVM_STATE" && find . -type f \( -name '*.log' -o -name '*.out' -o -name '*.err' -o -name '*.ini' \) \
  -exec cp --parents {} /results/files/ \;) 2>/dev/null
exit 0
