# Shared helpers of the guest-side steps (sourced by driver.sh and steps.sh).
ZVVM_STATE=/tmp/zvvm          # state that later steps read (pids, addresses, figures)
VMTOOL=/build/tests/vm/zvvmtool
ZVCLIENT=/build/zvclient
TESTSERVER=/build/tests/testserver/zvtestserver
VHCI=/sys/devices/platform/vhci_hcd.0
SERVER_PORT=7575
MSD_VENDOR=1209 MSD_PRODUCT=0001   # the emulated mass-storage device
MSD_SCSI_VENDOR=ZVTEST             # its INQUIRY vendor
MIB=1048576

uptime_s() { cut -d' ' -f1 /proc/uptime; }
detail() { echo "DETAIL: $*"; }
info() { echo "INFO: $*"; }
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
state_set() { mkdir -p "$ZVVM_STATE/state"; echo "$2" >"$ZVVM_STATE/state/$1"; }
state_get() { cat "$ZVVM_STATE/state/$1" 2>/dev/null; }

# ------------------------------------------------------------ time
# The guest's clock counts the VM's own progress: QEMU runs with an
# instruction counter (tests/vm/run), so a second of it is a fixed amount of
# work while the VM computes and a real second while it waits idle. A loaded
# host slows the VM and its clock alike, so every limit here keeps its room;
# a step that hangs waiting still meets its limit in real time.
# The host's wall time since QEMU started comes through a read-only share
# (HOST_WALL, hundredths of a second), for the stage's own time budget.
HOST_WALL=/run/zvvm-host/wall
clock_now() { # sets UP_CS (the guest's clock) and WALL_CS (the host's), in hundredths of a second
  local up rest wall=""
  read -r up rest </proc/uptime
  UP_CS=$((10#${up/./}))
  read -r wall 2>/dev/null <"$HOST_WALL"
  [[ $wall =~ ^[0-9]+$ ]] && WALL_CS=$wall
  : "${WALL_CS:=0}"
}
seconds_of() { printf '%d.%d' $(($1 / 100)) $(($1 % 100 / 10)); } # hundredths -> "12.3"

# pause SECONDS: sleeps without starting a process (each process start costs
# the emulated CPU tens of milliseconds): a read with a time-out on a FIFO
# nobody writes to.
pause() {
  if [[ -z ${PAUSE_FD:-} ]]; then
    local fifo=$ZVVM_STATE/pause.$BASHPID
    mkdir -p "$ZVVM_STATE" && rm -f "$fifo"
    { mkfifo "$fifo" && exec {PAUSE_FD}<>"$fifo"; } 2>/dev/null
    rm -f "$fifo"
    : "${PAUSE_FD:=none}"
  fi
  if [[ $PAUSE_FD == none ]]; then sleep "$1"; else read -r -t "$1" -u "$PAUSE_FD" _; fi
}

# wait_until SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds;
# false when SECONDS (whole) pass first. The wait in progress is noted in
# ZVVM_WAITING, so that a step stopped at its limit can say what it waited for.
ZVVM_WAITING=$ZVVM_STATE/waiting
wait_until() {
  local limit=$1 deadline
  shift
  clock_now
  deadline=$((UP_CS + limit * 100))
  { echo "$UP_CS $limit $*" >"$ZVVM_WAITING"; } 2>/dev/null
  while ! "$@"; do
    clock_now
    if ((UP_CS >= deadline)); then
      { : >"$ZVVM_WAITING"; } 2>/dev/null
      return 1
    fi
    pause 0.1
  done
  { : >"$ZVVM_WAITING"; } 2>/dev/null
  return 0
}

# Busid of the first USB device with this vendor and product id.
usb_busid() {
  local d
  for d in /sys/bus/usb/devices/*; do
    # (a device may go between the test and the read)
    [[ -f $d/idVendor && $(cat "$d/idVendor" 2>/dev/null) == "$1" && $(cat "$d/idProduct" 2>/dev/null) == "$2" ]] &&
      { basename "$d"; return 0; }
  done
  return 1
}
usb_gone() { ! usb_busid "$1" "$2" >/dev/null; }

# The block device (sdX) whose SCSI vendor is the given text.
block_by_vendor() {
  local b
  for b in /sys/block/sd*; do
    [[ -f $b/device/vendor && "$(tr -d ' ' <"$b/device/vendor")" == "$1" ]] && { echo "/dev/${b##*/}"; return 0; }
  done
  return 1
}
block_ready() { local dev; dev=$(block_by_vendor "$1") && [[ -b $dev ]] && [[ $(cat "/sys/block/${dev#/dev/}/size") -gt 0 ]]; }

# No udev in the guest: load the class drivers it would load on a device's
# arrival up front. usb-storage's settle delay is only for slow hardware.
load_storage_drivers() { modprobe usb-storage delay_use=0 && modprobe sd_mod; }

# Reads the whole device three more times (O_DIRECT, checked against the
# pattern) and prints the verify line of the median read time.
median_read() {
  local i line all=""
  for i in 1 2 3; do
    line=$("$VMTOOL" verify "$1") || { echo "$line"; return 1; }
    all+="$line"$'\n'
  done
  printf '%s' "$all" | sort -t= -k4 -n | sed -n 2p
}

vhci_loaded() { [[ -e $VHCI/attach ]]; }
# The busid of the device on a vhci port (status column local_busid), if any;
# "0-0" until the kernel has made a USB device of it.
busid_of_port() { vhci_port_line "$1" | awk '$3 != "004" && $7 != "0-0" { print $7 }'; }
port_in_use() { [[ -n $(busid_of_port "$1") ]]; }
# The block device (/dev/sdX) behind a USB mass-storage device, if any.
block_of_busid() {
  local b
  for b in /sys/bus/usb/devices/"$1":1.0/host*/target*/*/block/*; do
    [[ -e $b ]] && { echo "/dev/${b##*/}"; return 0; }
  done
  return 1
}
block_ready_on() { local dev; dev=$(block_of_busid "$1") && [[ -b $dev && $(cat "/sys/block/${dev#/dev/}/size") -gt 0 ]]; }
# The status line of a vhci port ("hs  0003 006 003 ..."), matched by number.
vhci_port_line() { awk -v p="$1" 'NR > 1 && $2 + 0 == p + 0' "$VHCI/status"; }
vhci_port_free() { [[ $(vhci_port_line "$1" | awk '{ print $3 }') == 004 ]]; }
all_ports_free() { [[ $(vhci_ports_in_use) -eq 0 ]]; }
# Ended (an unreaped child of ours counts as ended).
pid_gone() { local st=""; read -r st 2>/dev/null <"/proc/$1/stat" || return 0; st=${st##*) }; [[ ${st:0:1} == Z ]]; }
vhci_ports_in_use() { awk 'FNR > 1 && $3 != "004"' "$VHCI"/status* 2>/dev/null | wc -l; }
unload_vhci() {
  vhci_loaded || return 0
  [[ $(vhci_ports_in_use) -eq 0 ]] || return 1
  rmmod vhci_hcd && rmmod usbip_core
}

# Kernel log checks: mark where a step begins (a line of our own in the
# kernel log), then look at what came since. Counting lines would not do:
# the log is a ring buffer, and vhci-hcd alone logs a few hundred lines each
# time it loads.
klog_mark() {
  local mark
  mark="zvvm-mark $1 $(uptime_s)"
  echo "$mark" >/dev/kmsg || fail "cannot write to the kernel log"
  dmesg | grep -qF "$mark" || fail "cannot read the kernel log"
  state_set "klog.$1" "$mark"
}
klog_since() {
  local mark
  mark=$(state_get "klog.$1")
  dmesg | awk -v m="$mark" 'found { print } index($0, m) { found = 1 } END { if (!found) print "zvvm: kernel log mark lost" }'
}
# Lines that mean the device path misbehaved: USB/IP protocol errors (a
# reply for no request, a bad header, short data, a failed send), resets,
# usb-storage or the disk giving up on a command.
KLOG_TROUBLE='vhci_hcd.*(error|invalid|unknown|failed|unlink|cannot)|recv xbuf|recv iso|sendmsg failed|xmit failed|connection reset'
KLOG_TROUBLE+='|reset (low|full|high|super)[^ ]* USB device|usb-storage.*(error|abort|reset)|FAILED Result|Sense Key|I/O error|Buffer I/O'
KLOG_TROUBLE+='|zvvm: kernel log mark lost'
klog_trouble() { klog_since "$1" | grep -E "$KLOG_TROUBLE"; }

# The client's control channel, with a bound on how long it may take.
client_cmd() { timeout 15 "$ZVCLIENT" -t "$1" 2>&1; }
client_has_features() {
  local help
  help=$(timeout 10 "$ZVCLIENT" -h 2>&1)
  grep -q -- '--control' <<<"$help" && grep -q -- '--daemon' <<<"$help"
}
server_has_features() {
  local help
  help=$(timeout 10 "$TESTSERVER" --help 2>&1)
  grep -q -- '--mass-storage' <<<"$help" && grep -q -- '--super-loopback' <<<"$help"
}

# Stops a process this run started (by the pid it recorded) within a bound.
stop_pid() {
  local pid=$1 signal=${2:-TERM}
  [[ -n $pid ]] && ! pid_gone "$pid" || return 0
  kill -"$signal" "$pid" 2>/dev/null
  wait_until 10 pid_gone "$pid" || kill -KILL "$pid" 2>/dev/null
}

# Processes a step starts for itself only; the driver stops them after the step.
temp_pid() { mkdir -p "$ZVVM_STATE"; echo "$1" >>"$ZVVM_STATE/temp-pids"; }
# After each step (name, verdict): stop its own processes; after a failed
# client step also the client and the server it shares with the next steps,
# and free every vhci port, so the steps after the chain start clean.
cleanup_after_step() {
  local p port
  for p in $(cat "$ZVVM_STATE/temp-pids" 2>/dev/null); do stop_pid "$p"; done
  rm -f "$ZVVM_STATE/temp-pids"
  if [[ $1 == client-* && $2 != PASS ]]; then
    stop_pid "$(cat /var/run/zvclient.pid 2>/dev/null)"
    stop_pid "$(state_get server.pid)"
    for port in $(awk 'FNR > 1 && $3 != "004" { print $2 + 0 }' "$VHCI"/status* 2>/dev/null); do
      echo "$port" >"$VHCI/detach" 2>/dev/null
    done
  fi
}
