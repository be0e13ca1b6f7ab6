#!/bin/bash
# The steps of the VM stage (see /vm/scenarios): `steps.sh NAME` runs
# step_NAME (dashes as underscores). Runs as root in the guest's chroot.
source /vm/lib.sh
set -u

# ------------------------------------------------------------ pipeline
step_boot() {
  local kver
  kver=$(uname -r)
  [[ -f /lib/modules/$kver/modules.dep ]] || fail "no module tree for $kver in the chroot"
  [[ -w /results ]] || fail "results directory not writable"
  [[ -r /build/CMakeCache.txt || -d /build/tests ]] || fail "build directory not visible"
  [[ -r $HOST_WALL ]] || fail "no host clock at $HOST_WALL"
  detail "kernel $kver, steps start at $(uptime_s)s of guest uptime"
}

step_cxx_chroot() {
  local start out
  start=$(uptime_s)
  out=$("$VMTOOL" version) || fail "zvvmtool does not run: $out"
  [[ $out == *libstdc++* ]] || fail "unexpected output: $out"
  detail "$out, $(awk -v a="$start" -v b="$(uptime_s)" 'BEGIN { printf "%.2f", b - a }')s"
}

step_vhci_modprobe() {
  local start took drivers files nports
  vhci_loaded && fail "vhci-hcd is loaded before anything asked for it"
  start=$(uptime_s)
  modprobe vhci-hcd || fail "modprobe vhci-hcd failed"
  took=$(awk -v a="$start" -v b="$(uptime_s)" 'BEGIN { printf "%.2f", b - a }')
  lsmod | grep -q '^usbip_core' || fail "usbip_core not loaded"
  vhci_loaded || fail "no $VHCI/attach"
  [[ -w $VHCI/detach && -r $VHCI/status ]] || fail "detach or status file missing"
  # What the client's presence test looks for: a non-directory vhci_hcd* entry.
  drivers=$(find /sys/bus/platform/drivers -maxdepth 2 -name 'vhci_hcd*' ! -type d | head -1)
  [[ -n $drivers ]] || fail "no vhci_hcd* entry under /sys/bus/platform/drivers"
  files=$(ls -d "$VHCI"/status* | wc -l)
  nports=$(cat "$VHCI/nports")
  [[ $(vhci_ports_in_use) -eq 0 ]] || fail "ports in use right after loading"
  head -1 "$VHCI/status" | grep -q '^hub port sta spd dev' || fail "unexpected status heading: $(head -1 "$VHCI/status")"
  unload_vhci || fail "could not unload vhci-hcd again"
  vhci_loaded && fail "vhci-hcd still there after rmmod"
  detail "loaded in ${took}s, nports $nports, $files status files, unloaded again"
}

# Where the client's module-file fallback looks, with usbcore loaded first.
place_module() { # place_module NAME DIR: copy the module file, uncompressed
  local src
  src=$(modinfo -n "$1") || return 1
  case $src in
    *.ko) cp "$src" "$2/$1.ko" ;;
    *.ko.xz) xz -dc "$src" >"$2/$1.ko" ;;
    *.ko.zst) zstd -qdc "$src" >"$2/$1.ko" ;;
    *.ko.gz) gzip -dc "$src" >"$2/$1.ko" ;;
    *) return 1 ;;
  esac
}
is_elf() { [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]]; }

step_fallback_files() {
  local cwd=$ZVVM_STATE/fallback-cwd dir m hidden
  unload_vhci || fail "vhci-hcd is loaded and in use"
  modprobe usbcore || fail "modprobe usbcore failed"
  lsmod | grep -q '^usb_common' || fail "usb_common not loaded with usbcore"
  mkdir -p "$cwd" /system/lib/modules
  for dir in "$cwd" /system/lib/modules; do
    for m in usbip-core vhci-hcd; do
      place_module "$m" "$dir" || fail "cannot place $m.ko in $dir"
      is_elf "$dir/$m.ko" || fail "$dir/$m.ko is not an uncompressed module"
    done
  done
  # What the client's fallback accepts: root's files in root's directories,
  # writable by nobody else.
  for f in "$cwd" "$cwd"/*.ko /system/lib/modules /system/lib/modules/*.ko; do
    [[ $(stat -c %u "$f") == 0 && $(( 0$(stat -c %a "$f") & 022 )) == 0 ]] || fail "$f: owner $(stat -c %U "$f"), mode $(stat -c %a "$f")"
  done
  state_set fallback-cwd "$cwd"
  # The files load in the fallback's order without modprobe.
  insmod "$cwd/usbip-core.ko" || fail "insmod usbip-core.ko failed"
  insmod "$cwd/vhci-hcd.ko" || fail "insmod vhci-hcd.ko failed"
  vhci_loaded || fail "vhci-hcd.ko loaded but no vhci_hcd device"
  unload_vhci || fail "could not unload the modules again"
  # The client step hides modprobe this way; the rest of /usr/sbin stays.
  hidden=$(run_without_modprobe "$cwd" bash -c 'command -v modprobe; command -v mount; pwd')
  [[ $hidden == "$(command -v mount)"$'\n'"$cwd" ]] || fail "hiding modprobe: got '$hidden'"
  command -v modprobe >/dev/null || fail "modprobe hidden outside the namespace too"
  detail "usbcore and usb-common loaded; usbip-core.ko and vhci-hcd.ko in $cwd and /system/lib/modules/, inserted in that order by file and removed again; modprobe can be hidden"
}

# ------------------------------------------------------------ the emulated device, no client
step_msd_direct() {
  local out=$ZVVM_STATE/msd.out dump=$ZVVM_STATE/msd-image.bin pid port busid dev t0 enum line seed=0x5eed
  modprobe vhci-hcd && load_storage_drivers || fail "modules"
  klog_mark msd
  rm -f "$dump"
  t0=$(uptime_s)
  "$VMTOOL" serve-msd --dump "$dump" >"$out" 2>"$ZVVM_STATE/msd.err" &
  pid=$!
  temp_pid "$pid"
  wait_until 10 grep -q '^attached port=' "$out" || fail "serve-msd did not attach: $(cat "$ZVVM_STATE/msd.err")"
  port=$(sed -n 's/^attached port=//p' "$out")
  wait_until 20 port_in_use "$port" || fail "port $port not in use after attach"
  busid=$(busid_of_port "$port")
  wait_until 20 test -f "/sys/bus/usb/devices/$busid/idVendor" || fail "device not enumerated; $(dmesg | tail -5 | tr '\n' ' ')"
  [[ $(cat "/sys/bus/usb/devices/$busid/idVendor"):$(cat "/sys/bus/usb/devices/$busid/idProduct") == "$MSD_VENDOR:$MSD_PRODUCT" ]] ||
    fail "$busid is not the emulated device"
  enum=$(awk -v a="$t0" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }')
  [[ $(readlink -f "/sys/bus/usb/devices/$busid") == *vhci_hcd* ]] || fail "$busid is not on vhci_hcd"
  [[ $(cat "/sys/bus/usb/devices/$busid/speed") == 480 ]] || fail "not high speed"
  [[ $(cat "/sys/bus/usb/devices/$busid/product") == "zvtest mass storage" ]] || fail "product string"
  wait_until 30 block_ready_on "$busid" || fail "no block device; $(dmesg | tail -8 | tr '\n' ' ')"
  dev=$(block_of_busid "$busid")
  [[ $(tr -d ' ' <"/sys/block/${dev#/dev/}/device/vendor") == "$MSD_SCSI_VENDOR" ]] || fail "$dev is not the emulated disk"
  [[ $(basename "$(readlink "/sys/bus/usb/devices/$busid:1.0/driver")") == usb-storage ]] || fail "usb-storage not bound"
  [[ $(cat "/sys/block/${dev#/dev/}/size") -eq 32768 ]] || fail "size $(cat "/sys/block/${dev#/dev/}/size") sectors"

  line=$("$VMTOOL" verify "$dev") || fail "pattern: $line"
  line=$(median_read "$dev") || fail "pattern on a later read: $line"
  state_set msd-direct.read "$line"
  "$VMTOOL" fill "$dev" $((4 * MIB)) "$MIB" $seed >/dev/null || fail "write failed"
  echo 3 >/proc/sys/vm/drop_caches
  "$VMTOOL" check "$dev" $((4 * MIB)) "$MIB" $seed >/dev/null || fail "written data did not read back"

  echo "$port" >"$VHCI/detach" || fail "detach failed"
  wait_until 15 bash -c "[[ ! -e /sys/bus/usb/devices/$busid ]]" || fail "device still there after detach"
  wait_until 15 bash -c "! kill -0 $pid 2>/dev/null" || fail "serve-msd did not see the kernel let go"
  vhci_port_free "$port" || fail "port $port not free: $(vhci_port_line "$port")"
  "$VMTOOL" check "$dump" $((4 * MIB)) "$MIB" $seed >/dev/null || fail "the device's image lacks the written data"
  "$VMTOOL" verify "$dump" $((4 * MIB)) >/dev/null || fail "the device's image changed outside the write"
  trouble=$(klog_trouble msd)
  [[ -z $trouble ]] || fail "kernel log: $(head -3 <<<"$trouble" | tr '\n' ' ')"
  detail "enumerated as $busid in ${enum}s, $dev, $(sed -n 's/.*seconds=\([^ ]*\) mibps=\([^ ]*\).*/16 MiB read in \1s (\2 MiB\/s)/p' <<<"$line"), 1 MiB written and read back, image holds it, port $port free"
  info "emulated device straight to vhci: $(grep -o 'served requests=[0-9]*' "$out")"
}

# ------------------------------------------------------------ the kernel's own USB/IP
step_gadget_baseline() {
  local g=/sys/kernel/config/usb_gadget/zvbaseline img=$ZVVM_STATE/gadget.img busid udc vbusid line port dev
  for m in vhci-hcd dummy_hcd libcomposite usb_f_mass_storage usbip-host; do
    modprobe "$m" || fail "modprobe $m"
  done
  mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config || fail "configfs"
  "$VMTOOL" pattern "$img" $((16 * MIB)) >/dev/null || fail "backing file"
  udc=$(ls /sys/class/udc | head -1)
  [[ -n $udc ]] || fail "no UDC from dummy_hcd"
  mkdir -p "$g" && cd "$g" || fail "gadget directory"
  echo 0x1d6b >idVendor; echo 0x0104 >idProduct
  mkdir -p strings/0x409 configs/c.1 functions/mass_storage.0
  echo zvbaseline >strings/0x409/product
  echo 0123456789AB >strings/0x409/serialnumber
  echo "$img" >functions/mass_storage.0/lun.0/file
  ln -s "$g/functions/mass_storage.0" configs/c.1/ && echo "$udc" >UDC || fail "gadget set-up"
  cd /
  wait_until 20 usb_busid 1d6b 0104 >/dev/null || fail "gadget not on dummy_hcd"
  busid=$(usb_busid 1d6b 0104)
  # usbip-host: the busid must be written without a line end.
  printf 'add %s' "$busid" >/sys/bus/usb/drivers/usbip-host/match_busid || fail "match_busid"
  echo "$busid" >/sys/bus/usb/drivers/usb/unbind
  echo "$busid" >/sys/bus/usb/drivers/usbip-host/bind || fail "bind to usbip-host"
  load_storage_drivers || fail "usb-storage/sd_mod"
  line=$("$VMTOOL" export "$busid") || fail "export: $line"
  port=$(sed -n 's/.*port=//p' <<<"$line")
  wait_until 20 port_in_use "$port" || fail "port $port not in use after the export"
  vbusid=$(busid_of_port "$port")
  wait_until 30 block_ready_on "$vbusid" || fail "no block device through vhci; $(dmesg | tail -6 | tr '\n' ' ')"
  dev=$(block_of_busid "$vbusid")
  line=$("$VMTOOL" verify "$dev") || fail "pattern through usbip-host: $line"
  line=$(median_read "$dev") || fail "pattern on a later read: $line"
  state_set gadget.read "$line"
  echo "$port" >"$VHCI/detach"
  wait_until 15 vhci_port_free "$port" || fail "port $port not freed"
  detail "dummy_hcd gadget $busid exported as $vbusid, $(sed -n 's/.*seconds=\([^ ]*\) mibps=\([^ ]*\).*/16 MiB read in \1s (\2 MiB\/s)/p' <<<"$line")"
}

step_compare() {
  local base direct client
  base=$(state_get gadget.read)
  [[ -n $base ]] || skip "no baseline figure (gadget-baseline did not run)"
  figure() { sed -n 's/.*seconds=\([^ ]*\) mibps=\([^ ]*\).*/\1s (\2 MiB\/s)/p' <<<"$1"; }
  seconds() { sed -n 's/.*seconds=\([^ ]*\).*/\1/p' <<<"$1"; }
  ratio() { awk -v a="$(seconds "$1")" -v b="$(seconds "$base")" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
  info "16 MiB read, O_DIRECT, 1 MiB requests, median of 3; ratio = time / time of the kernel's own USB/IP"
  info "kernel usbip-host + dummy_hcd gadget: $(figure "$base")"
  direct=$(state_get msd-direct.read)
  [[ -n $direct ]] && info "emulated device straight to vhci: $(figure "$direct"), ratio $(ratio "$direct")"
  client=$(state_get client.read)
  if [[ -n $client ]]; then
    info "emulated device through zvclient and the test server: $(figure "$client"), ratio $(ratio "$client")"
  else
    info "through zvclient: not measured (client-data did not run)"
  fi
}

# ------------------------------------------------------------ the client
# Contract with the test server (tests/testserver):
#   zvtestserver --port PORT --mass-storage --image-dump FILE
#   listens on 127.0.0.1:PORT and offers one emulated mass-storage device
#   (tests/massstorage); SIGUSR1 drops every client connection and keeps
#   listening; SIGUSR2 writes the device's image to FILE (under a temporary
#   name, then renamed).
CLIENT_DIR=$ZVVM_STATE/client
CLIENT_INI=$CLIENT_DIR/zvclient.ini

# Short ping time-out and refresh period: the fault step need not wait out the defaults.
write_client_ini() { # write_client_ini PATH MANUAL_HUBS [MORE_TRANSPORT_LINES]
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<INI
[General]
AutoFind=0
ReverseLookup=0
SSLReverseLookup=0
AutoRefreshLookupPeriod=2
[Transport]
PingInterval=1
PingTimeout=4
${3:-}
[Settings]
ManualHubs=$2
INI
}
port_listening() { awk -v p="$(printf ':%04X' "$1")" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp; }
client_pid() { cat /var/run/zvclient.pid 2>/dev/null; }
client_running() { local p; p=$(client_pid) && [[ -n $p ]] && kill -0 "$p" 2>/dev/null; }
# A device's qualified address from LIST: the text in brackets after its
# name ("   --> zvtest mass storage (testhub.1) (In-use by you)").
list_address_of() { client_cmd LIST | sed -n "s/.*$1 [[(]\([^])]*\)[])].*/\1/p" | head -1; }
list_address() { list_address_of "zvtest mass storage"; }
list_has_device() { [[ -n $(list_address) ]]; }
use_device() { # use_device ADDRESS: USE, then wait for the block device
  local reply
  reply=$(client_cmd "USE,$1")
  [[ $reply == OK* ]] || fail "USE answered '$reply'"
  wait_until 30 usb_busid "$MSD_VENDOR" "$MSD_PRODUCT" >/dev/null || fail "device not enumerated after USE"
  wait_until 30 block_ready "$MSD_SCSI_VENDOR" || fail "no block device after USE"
}
stop_server() { stop_pid "$(state_get server.pid)"; }

step_client_start() {
  local address loaded
  unload_vhci || fail "vhci-hcd loaded and in use"
  write_client_ini "$CLIENT_INI" "127.0.0.1:$SERVER_PORT"
  "$TESTSERVER" --port "$SERVER_PORT" --mass-storage --loopback --super-loopback --image-dump "$ZVVM_STATE/server-image.bin" \
    >"$ZVVM_STATE/server.log" 2>&1 &
  state_set server.pid $!
  wait_until 20 port_listening "$SERVER_PORT" || fail "test server not listening on $SERVER_PORT"
  # Only modprobe may load the modules here: the module files of the
  # fallback step go out of the way until the client has started.
  [[ -d /system/lib/modules ]] && mv /system/lib/modules /system/lib/modules.away
  (cd / && timeout 20 "$ZVCLIENT" -n -c "$CLIENT_INI" -l "$CLIENT_DIR/client.log")
  local rc=$?
  wait_until 20 vhci_loaded
  loaded=$?
  [[ -d /system/lib/modules.away ]] && mv /system/lib/modules.away /system/lib/modules
  [[ $rc -eq 0 ]] || fail "daemon start failed (status $rc)"
  wait_until 10 client_running || fail "no daemon process (pid file /var/run/zvclient.pid)"
  state_set client.pid "$(client_pid)"
  [[ $loaded -eq 0 ]] || fail "the client did not load vhci-hcd"
  lsmod | grep -q '^usbip_core' || fail "usbip_core not loaded with vhci_hcd"
  wait_until 30 list_has_device || fail "LIST does not show the device: $(client_cmd LIST | tr '\n' ' ')"
  client_cmd LIST
  address=$(list_address)
  state_set address "$address"
  detail "daemon pid $(client_pid) loaded vhci-hcd itself (modprobe), connected to 127.0.0.1:$SERVER_PORT, device listed as $address"
}

step_client_use() {
  local busid port dev info
  load_storage_drivers || fail "usb-storage/sd_mod"
  klog_mark use
  use_device "$(state_get address)"
  busid=$(usb_busid "$MSD_VENDOR" "$MSD_PRODUCT")
  [[ $(readlink -f "/sys/bus/usb/devices/$busid") == *vhci_hcd* ]] || fail "$busid is not on vhci_hcd"
  [[ $(basename "$(readlink "/sys/bus/usb/devices/$busid:1.0/driver")") == usb-storage ]] || fail "usb-storage not bound"
  dev=$(block_by_vendor "$MSD_SCSI_VENDOR")
  port=$(awk -v b="$busid" 'NR > 1 && $7 == b { print $2 + 0 }' "$VHCI"/status*)
  state_set port "$port"
  client_cmd LIST
  info=$(client_cmd "DEVICE INFO,$(state_get address)")
  echo "$info"
  grep -q '^IN USE BY: YOU' <<<"$info" || fail "DEVICE INFO does not say the device is in use by this client"
  detail "OK; $busid ($(cat "/sys/bus/usb/devices/$busid/idVendor"):$(cat "/sys/bus/usb/devices/$busid/idProduct")) on vhci port $port, usb-storage bound, $dev"
}

step_client_data() {
  local dev line seed=0xc0ffee dump=$ZVVM_STATE/server-image.bin
  dev=$(block_by_vendor "$MSD_SCSI_VENDOR") || fail "no block device"
  line=$("$VMTOOL" verify "$dev") || fail "pattern: $line"
  line=$(median_read "$dev") || fail "pattern on a later read: $line"
  state_set client.read "$line"
  "$VMTOOL" fill "$dev" $((2 * MIB)) $((256 * 1024)) $seed >/dev/null || fail "write failed"
  echo 3 >/proc/sys/vm/drop_caches
  "$VMTOOL" check "$dev" $((2 * MIB)) $((256 * 1024)) $seed >/dev/null || fail "written data did not read back"
  rm -f "$dump"
  kill -USR2 "$(state_get server.pid)" || fail "test server gone"
  wait_until 15 test -s "$dump" || fail "the test server wrote no image"
  "$VMTOOL" check "$dump" $((2 * MIB)) $((256 * 1024)) $seed >/dev/null || fail "the server's image lacks the written data"
  "$VMTOOL" verify "$dump" $((2 * MIB)) >/dev/null || fail "the server's image changed outside the write"
  detail "$(sed -n 's/.*seconds=\([^ ]*\) mibps=\([^ ]*\).*/16 MiB read in \1s (\2 MiB\/s)/p' <<<"$line"), 256 KiB written, read back and found in the server's image"
}

step_client_stop() {
  local reply port trouble
  port=$(state_get port)
  reply=$(client_cmd "STOP USING,$(state_get address)")
  [[ $reply == OK* ]] || fail "STOP USING answered '$reply'"
  wait_until 20 usb_gone "$MSD_VENDOR" "$MSD_PRODUCT" || fail "device still there"
  wait_until 10 vhci_port_free "$port" || fail "port $port not free: $(vhci_port_line "$port")"
  block_by_vendor "$MSD_SCSI_VENDOR" >/dev/null && fail "block device still there"
  trouble=$(klog_trouble use)
  [[ -z $trouble ]] || fail "kernel log during use: $(head -3 <<<"$trouble" | tr '\n' ' ')"
  detail "OK; device gone, port $port free, kernel log clean since USE"
}

step_client_unlink() {
  local busid line trouble status
  use_device "$(state_get address)"
  busid=$(usb_busid "$MSD_VENDOR" "$MSD_PRODUCT")
  klog_mark unlink
  # In the background: a cancel that never completes blocks a thread of the
  # tool in the kernel for good; the tool reports that itself and ends.
  "$VMTOOL" unlink "$busid" >"$ZVVM_STATE/unlink.out" 2>&1 &
  temp_pid $!
  wait_until 30 grep -q '^unlink ' "$ZVVM_STATE/unlink.out" || fail "zvvmtool unlink did not report"
  line=$(grep '^unlink ' "$ZVVM_STATE/unlink.out")
  echo "$line"
  [[ $line == *ok=1* ]] || fail "$line"
  wait_until 30 block_ready "$MSD_SCSI_VENDOR" || fail "usb-storage did not take the device back"
  "$VMTOOL" verify "$(block_by_vendor "$MSD_SCSI_VENDOR")" $((2 * MIB)) >/dev/null || fail "the device does not read after the cancel"
  klog_since unlink
  # vhci_hcd notes the cancel ("unlink->seqnum N") and the status its answer
  # carried ("urb->status -104"): the client's RET_UNLINK says ECONNRESET.
  status=$(klog_since unlink | sed -n 's/.*vhci_hcd: urb->status \(-*[0-9]*\).*/\1/p' | tail -1)
  klog_since unlink | grep -q 'vhci_hcd: unlink->seqnum' || fail "vhci_hcd logged no answer to the cancel"
  [[ $status == -104 ]] || fail "the answer to the cancel carried status ${status:-none}, not -104 (ECONNRESET)"
  trouble=$(klog_trouble unlink | grep -v -E 'vhci_hcd: (unlink->seqnum|urb->status)')
  [[ -z $trouble ]] || fail "kernel log: $(head -3 <<<"$trouble" | tr '\n' ' ')"
  detail "bulk IN held by the device, cancelled: back in $(sed -n 's/.*seconds=\([^ ]*\).*/\1/p' <<<"$line")s, RET_UNLINK status $status; READ(10) in step after it, usb-storage bound again"
}

LOOP_VENDOR=1209 LOOP_PRODUCT=0002   # the test server's loopback device

step_client_loopback() {
  local address reply busid port line trouble
  address=$(list_address_of "zvtest loopback")
  [[ -n $address ]] || fail "LIST does not show the loopback device: $(client_cmd LIST | tr '\n' ' ')"
  klog_mark loopback
  reply=$(client_cmd "USE,$address")
  [[ $reply == OK* ]] || fail "USE answered '$reply'"
  wait_until 30 usb_busid "$LOOP_VENDOR" "$LOOP_PRODUCT" >/dev/null || fail "loopback device not enumerated after USE"
  busid=$(usb_busid "$LOOP_VENDOR" "$LOOP_PRODUCT")
  [[ $(readlink -f "/sys/bus/usb/devices/$busid") == *vhci_hcd* ]] || fail "$busid is not on vhci_hcd"
  port=$(awk -v b="$busid" 'NR > 1 && $7 == b { print $2 + 0 }' "$VHCI"/status*)
  [[ $(vhci_ports_in_use) -eq 2 ]] || fail "not two vhci ports in use with both devices"
  [[ $port != "$(state_get port)" ]] || fail "both devices on port $port"
  "$VMTOOL" loopback "$busid" >"$ZVVM_STATE/loopback.out" 2>&1 &
  temp_pid $!
  wait_until 60 grep -q '^loopback ' "$ZVVM_STATE/loopback.out" || fail "zvvmtool loopback did not report"
  line=$(grep '^loopback ' "$ZVVM_STATE/loopback.out")
  echo "$line"
  [[ $line == *ok=1* ]] || fail "$line"
  reply=$(client_cmd "STOP USING,$address")
  [[ $reply == OK* ]] || fail "STOP USING answered '$reply'"
  wait_until 20 usb_gone "$LOOP_VENDOR" "$LOOP_PRODUCT" || fail "loopback device still there"
  wait_until 10 vhci_port_free "$port" || fail "port $port not free: $(vhci_port_line "$port")"
  klog_since loopback
  trouble=$(klog_trouble loopback | grep -v -E 'vhci_hcd: (unlink->seqnum|urb->status -104)')
  [[ -z $trouble ]] || fail "kernel log: $(head -3 <<<"$trouble" | tr '\n' ' ')"
  detail "$address as $busid on port $port next to the disk; $(sed -n 's/.*passed=\([^ ]*\).*/\1/p' <<<"$line" | tr ',' ' '); stopped, port free, kernel log clean"
}

# The busid on the first SuperSpeed vhci port in use.
superspeed_busid() { awk 'FNR > 1 && $1 == "ss" && $3 != "004" && $7 != "0-0" { print $7; exit }' "$VHCI"/status*; }
superspeed_in_use() { [[ -n $(superspeed_busid) ]]; }

step_client_superspeed() {
  local address reply busid port line trouble
  address=$(list_address_of "zvtest loopback super")
  [[ -n $address ]] || fail "LIST does not show the SuperSpeed loopback device: $(client_cmd LIST | tr '\n' ' ')"
  [[ -z $(superspeed_busid) ]] || fail "a SuperSpeed port is in use already"
  klog_mark superspeed
  reply=$(client_cmd "USE,$address")
  [[ $reply == OK* ]] || fail "USE answered '$reply'"
  wait_until 30 superspeed_in_use ||
    fail "no SuperSpeed vhci port in use after USE: $(grep -h -v ' 004 ' "$VHCI"/status* | tr '\n' ' ')"
  busid=$(superspeed_busid)
  port=$(awk -v b="$busid" 'FNR > 1 && $7 == b { print $2 + 0 }' "$VHCI"/status*)
  wait_until 30 test -f "/sys/bus/usb/devices/$busid/idVendor" || fail "$busid not enumerated"
  [[ $(cat "/sys/bus/usb/devices/$busid/idVendor"):$(cat "/sys/bus/usb/devices/$busid/idProduct") == "$LOOP_VENDOR:$LOOP_PRODUCT" ]] ||
    fail "$busid is not the loopback device"
  [[ $(cat "/sys/bus/usb/devices/$busid/speed") == 5000 ]] || fail "$busid runs at $(cat "/sys/bus/usb/devices/$busid/speed") Mb/s"
  "$VMTOOL" loopback "$busid" >"$ZVVM_STATE/superspeed.out" 2>&1 &
  temp_pid $!
  wait_until 60 grep -q '^loopback ' "$ZVVM_STATE/superspeed.out" || fail "zvvmtool loopback did not report"
  line=$(grep '^loopback ' "$ZVVM_STATE/superspeed.out")
  echo "$line"
  [[ $line == *ok=1* ]] || fail "$line"
  reply=$(client_cmd "STOP USING,$address")
  [[ $reply == OK* ]] || fail "STOP USING answered '$reply'"
  wait_until 20 bash -c "[[ ! -e /sys/bus/usb/devices/$busid ]]" || fail "$busid still there"
  wait_until 10 vhci_port_free "$port" || fail "port $port not free: $(vhci_port_line "$port")"
  klog_since superspeed
  trouble=$(klog_trouble superspeed | grep -v -E 'vhci_hcd: (unlink->seqnum|urb->status -104)')
  [[ -z $trouble ]] || fail "kernel log: $(head -3 <<<"$trouble" | tr '\n' ' ')"
  detail "$address as $busid (5000 Mb/s) on SuperSpeed port $port; every loopback check passed; stopped, port free, kernel log clean"
}

# The client's end of its TCP connection to the test server, when
# established: "ADDR:PORT/INODE" (/proc/net/tcp's hex address; the socket's
# inode tells a new connection from the old one even on the same port).
client_tcp_end() { awk -v p="$(printf ':%04X' "$SERVER_PORT")" '$3 ~ p"$" && $4 == "01" { print $2 "/" $10; exit }' /proc/net/tcp; }
reconnected_from() { local now; now=$(client_tcp_end); [[ -n $now && $now != "$1" ]]; }

# Reads of the disk's first 2 MiB (client-data wrote behind them) in a loop
# until one fails, in the background: READER is its pid, READS its output.
start_reads() { # start_reads NAME
  local dev
  dev=$(block_by_vendor "$MSD_SCSI_VENDOR") || fail "no block device"
  READS=$ZVVM_STATE/$1-reads
  : >"$READS"
  ( while "$VMTOOL" verify "$dev" $((2 * MIB)) >>"$READS" 2>&1; do :; done ) &
  READER=$!
  temp_pid "$READER"
  wait_until 20 grep -q 'ok=1' "$READS" || fail "the reads do not run: $(tail -1 "$READS")"
}
# After a fault: the device gone, the reads ended, every port free, the
# client still there.
device_given_up() { # device_given_up WHAT
  wait_until 30 usb_gone "$MSD_VENDOR" "$MSD_PRODUCT" || fail "device still there after $1"
  wait_until 10 all_ports_free || fail "vhci port still in use after $1"
  wait_until 20 pid_gone "$READER" || fail "a read in flight did not end after the device went"
  tail -1 "$READS"
  kill -0 "$(state_get client.pid)" 2>/dev/null || fail "the client died"
}
# The client connects again and the device can be used again.
used_again() { # used_again TCP-END-BEFORE
  local address
  wait_until 40 reconnected_from "$1" || fail "the client did not connect to the server again"
  wait_until 40 list_has_device || fail "LIST does not show the device again"
  address=$(list_address)
  state_set address "$address"
  use_device "$address"
  "$VMTOOL" verify "$(block_by_vendor "$MSD_SCSI_VENDOR")" $MIB >/dev/null || fail "the device does not read after the new USE"
}

step_client_faults() {
  local before
  usb_busid "$MSD_VENDOR" "$MSD_PRODUCT" >/dev/null || use_device "$(state_get address)"
  before=$(client_tcp_end)
  [[ -n $before ]] || fail "no TCP connection of the client to the server"
  start_reads faults
  kill -USR1 "$(state_get server.pid)" || fail "test server gone"
  device_given_up "the server dropped the connection"
  used_again "$before"
  detail "device dropped with the connection during reads, the reads ended, client stayed up, reconnected (TCP $before -> $(client_tcp_end)), USE works again ($(state_get address))"
}

step_client_stall() {
  local before server t0 took
  server=$(state_get server.pid)
  usb_busid "$MSD_VENDOR" "$MSD_PRODUCT" >/dev/null || use_device "$(state_get address)"
  before=$(client_tcp_end)
  [[ -n $before ]] || fail "no TCP connection of the client to the server"
  start_reads stall
  # The connection stays open, nothing answers: only the ping time-out (4 s) tells.
  trap 'kill -CONT '"$server"' 2>/dev/null' EXIT
  t0=$(uptime_s)
  kill -STOP "$server" || fail "test server gone"
  device_given_up "the server stopped answering"
  took=$(awk -v a="$t0" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }')
  grep -q 'Server ping timeout' "$CLIENT_DIR/client.log" || fail "no ping time-out in the client's log"
  kill -CONT "$server"
  used_again "$before"
  detail "server stopped during reads: device given up after ${took}s (ping time-out), the reads ended; server running again: reconnected, USE works again"
}

step_client_exit() {
  local pid t0 took
  pid=$(state_get client.pid)
  usb_busid "$MSD_VENDOR" "$MSD_PRODUCT" >/dev/null || fail "no device in use to begin with"
  start_reads exit
  t0=$(uptime_s)
  # Each wait says when it ended, so a step cut short by its limit shows
  # which one was slow.
  since() { awk -v a="$t0" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }'; }
  kill -TERM "$pid" || fail "client not running"
  wait_until 10 pid_gone "$pid" || fail "client still running 10 s after SIGTERM"
  took=$(since)
  echo "client gone ${took}s after SIGTERM"
  wait_until 10 usb_gone "$MSD_VENDOR" "$MSD_PRODUCT" || fail "device still there after the client exited"
  echo "device gone at $(since)s"
  wait_until 10 all_ports_free || fail "vhci ports still in use"
  echo "ports free at $(since)s"
  wait_until 20 pid_gone "$READER" || fail "a read in flight did not end after the client exited"
  echo "reads ended at $(since)s"
  stop_server
  echo "server stopped at $(since)s"
  detail "exited ${took}s after SIGTERM during reads, device gone, the reads ended, all ports free"
}

# The USB devices on vhci_hcd (root hubs aside), one "busid vendor:product" line each.
vhci_usb_devices() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [[ -f $d/idVendor && ${d##*/} != usb* && $(readlink -f "$d") == *vhci_hcd* ]] || continue
    echo "${d##*/} $(cat "$d/idVendor" 2>/dev/null):$(cat "$d/idProduct" 2>/dev/null)"
  done
}

# A hostile server: once it grants the USE of its disk (device 1) it also
# grants its loopback device (device 2), which nobody asked for
# (`--unasked-grant 1:2`), with a full device block and the device's
# transfers served, so a client that attached it would have the kernel
# enumerate it. The kernel must get no second device, the server must get
# device 2 back, and the disk must keep working.
step_client_unasked() {
  local log=$ZVVM_STATE/unasked-server.log ini=$CLIENT_DIR/unasked.ini clog=$CLIENT_DIR/unasked-client.log
  local address busid port dev line trouble devices
  # What the chain before may have left: the control socket and the devices must be free.
  stop_pid "$(client_pid)"
  stop_server
  wait_until 10 all_ports_free || fail "vhci ports still in use from an earlier step"
  "$TESTSERVER" --port "$SERVER_PORT" --mass-storage --loopback --unasked-grant 1:2 >"$log" 2>&1 &
  state_set server.pid $!
  wait_until 20 port_listening "$SERVER_PORT" || fail "test server not listening: $(tail -3 "$log" | tr '\n' ' ')"
  # Its device lines reach the log with this one (it listens before it says so).
  wait_until 10 grep -q '^listening on ' "$log" || fail "the test server did not say it listens: $(tail -3 "$log" | tr '\n' ' ')"
  grep -qx 'device 1: zvtest mass storage' "$log" && grep -qx 'device 2: zvtest loopback' "$log" ||
    fail "the test server's devices are not 1 = disk, 2 = loopback: $(grep '^device ' "$log" | tr '\n' ' ')"
  write_client_ini "$ini" "127.0.0.1:$SERVER_PORT"
  (cd / && timeout 20 "$ZVCLIENT" -n -c "$ini" -l "$clog") || fail "daemon start failed"
  wait_until 10 client_running || fail "no daemon process (pid file /var/run/zvclient.pid)"
  wait_until 30 list_has_device || fail "LIST does not show the disk: $(client_cmd LIST | tr '\n' ' ')"
  address=$(list_address)
  [[ -z $(vhci_usb_devices) ]] || fail "devices on vhci before USE: $(vhci_usb_devices | tr '\n' ' ')"
  load_storage_drivers || fail "usb-storage/sd_mod"
  klog_mark unasked
  use_device "$address"
  wait_until 10 grep -q '^unasked grant: device 2 granted to session' "$log" ||
    fail "the test server sent no unasked grant: $(grep '^unasked grant' "$log" | tr '\n' ' ')"
  server_says() { sed -n 's/^unasked grant: //p' "$log" | awk 'NR > 1 { printf "; " } { printf "%s", $0 }'; }
  if ! wait_until 20 grep -q '^unasked grant: session [0-9]* gave device 2 back (StopUsingDevice)' "$log"; then
    busid=$(usb_busid "$LOOP_VENDOR" "$LOOP_PRODUCT") &&
      fail "the device nobody asked for was attached: the kernel enumerated it as $busid, and it never went back to the server (server: $(server_says))"
    fail "the server got no StopUsingDevice for the device it pushed (server: $(server_says))"
  fi
  # Given back means the client is done with that grant; the kernel must
  # show nothing of it: one device on vhci, one port, one attach since USE.
  devices=$(vhci_usb_devices)
  busid=$(usb_busid "$MSD_VENDOR" "$MSD_PRODUCT") || fail "the disk went"
  [[ $devices == "$busid $MSD_VENDOR:$MSD_PRODUCT" ]] || fail "devices on vhci besides the disk: $(tr '\n' ' ' <<<"$devices")"
  [[ $(vhci_ports_in_use) -eq 1 ]] ||
    fail "$(vhci_ports_in_use) vhci ports in use: $(awk 'FNR > 1 && $3 != "004"' "$VHCI"/status* | tr '\n' ' ')"
  klog_since unasked | grep -E 'vhci_hcd.*Device attached|New USB device found'
  [[ $(klog_since unasked | grep -c 'vhci_hcd.*Device attached') -eq 1 ]] || fail "not one vhci attach in the kernel log since USE"
  [[ $(klog_since unasked | grep -c 'New USB device found') -eq 1 ]] || fail "not one new USB device in the kernel log since USE"
  grep -q '^unasked grant: .*sent a transfer' "$log" && fail "the server got transfers for the device it pushed (server: $(server_says))"
  grep -q 'the server bound device 2 to this client unasked; not attached, given back' "$clog" ||
    fail "the client's log does not say it gave the pushed device back"
  # The device asked for stays in use and reads.
  port=$(awk -v b="$busid" 'NR > 1 && $7 == b { print $2 + 0 }' "$VHCI"/status*)
  dev=$(block_by_vendor "$MSD_SCSI_VENDOR") || fail "no block device"
  line=$("$VMTOOL" verify "$dev" $((2 * MIB))) || fail "the disk does not read after the pushed grant: $line"
  [[ $(basename "$(readlink "/sys/bus/usb/devices/$busid:1.0/driver")") == usb-storage ]] || fail "usb-storage no longer bound"
  [[ $(client_cmd "STOP USING,$address") == OK* ]] || fail "STOP USING of the disk failed"
  wait_until 20 usb_gone "$MSD_VENDOR" "$MSD_PRODUCT" || fail "the disk still there after STOP USING"
  wait_until 10 vhci_port_free "$port" || fail "port $port not free: $(vhci_port_line "$port")"
  trouble=$(klog_trouble unasked)
  [[ -z $trouble ]] || fail "kernel log: $(head -3 <<<"$trouble" | tr '\n' ' ')"
  stop_pid "$(client_pid)"
  stop_server
  detail "USE of $address, then the server granted its loopback device unasked: the client gave it back (StopUsingDevice), nothing new on vhci or in the kernel log, the disk ($busid, port $port) read 2 MiB as the pattern; STOP USING freed the port"
}

# The rendezvous road: the test server reachable only through the rendezvous
# server it runs (`--rendezvous`), the client knowing it by its rendezvous
# address alone; the link is reliable UDP.
RENDEZVOUS_PORT=4443
step_client_rendezvous() {
  local log=$ZVVM_STATE/rendezvous-server.log ini=$CLIENT_DIR/rendezvous.ini rendezvous address busid port dev line reply trouble
  # What the chain before may have left: the control socket and the devices must be free.
  stop_pid "$(client_pid)"
  stop_server
  wait_until 10 all_ports_free || fail "vhci ports still in use from an earlier step"
  # The client's rendezvous core registers from every local IPv4 address but 127.0.0.1.
  ip -4 addr show dev lo | grep -q ' 127\.0\.0\.2/' || ip addr add 127.0.0.2/8 dev lo || fail "cannot add 127.0.0.2 to lo"
  "$TESTSERVER" --rendezvous --rendezvous-port "$RENDEZVOUS_PORT" --mass-storage >"$log" 2>&1 &
  state_set server.pid $!
  wait_until 20 grep -q '^rendezvous address: ' "$log" || fail "test server did not register: $(tail -3 "$log" | tr '\n' ' ')"
  rendezvous=$(sed -n 's/^rendezvous address: //p' "$log")
  write_client_ini "$ini" "$rendezvous" "RendaloHostname=127.0.0.1
RendaloPort=$RENDEZVOUS_PORT"
  (cd / && timeout 20 "$ZVCLIENT" -n -c "$ini" -l "$CLIENT_DIR/rendezvous-client.log") || fail "daemon start failed"
  wait_until 10 client_running || fail "no daemon process (pid file /var/run/zvclient.pid)"
  wait_until 40 list_has_device || fail "LIST does not show the device: $(client_cmd LIST | tr '\n' ' ')"
  # No TCP anywhere: the server does not even listen.
  [[ $(awk '$4 == "0A" || $4 == "01"' /proc/net/tcp | wc -l) -eq 0 ]] || fail "a TCP socket is open: $(awk 'NR > 1' /proc/net/tcp | head -3 | tr '\n' ' ')"
  address=$(list_address)
  load_storage_drivers || fail "usb-storage/sd_mod"
  klog_mark rendezvous
  use_device "$address"
  busid=$(usb_busid "$MSD_VENDOR" "$MSD_PRODUCT")
  [[ $(readlink -f "/sys/bus/usb/devices/$busid") == *vhci_hcd* ]] || fail "$busid is not on vhci_hcd"
  [[ $(basename "$(readlink "/sys/bus/usb/devices/$busid:1.0/driver")") == usb-storage ]] || fail "usb-storage not bound"
  port=$(awk -v b="$busid" 'NR > 1 && $7 == b { print $2 + 0 }' "$VHCI"/status*)
  dev=$(block_by_vendor "$MSD_SCSI_VENDOR") || fail "no block device"
  line=$("$VMTOOL" verify "$dev") || fail "pattern through the rendezvous road: $line"
  reply=$(client_cmd "STOP USING,$address")
  [[ $reply == OK* ]] || fail "STOP USING answered '$reply'"
  wait_until 20 usb_gone "$MSD_VENDOR" "$MSD_PRODUCT" || fail "device still there"
  wait_until 10 vhci_port_free "$port" || fail "port $port not free: $(vhci_port_line "$port")"
  trouble=$(klog_trouble rendezvous)
  [[ -z $trouble ]] || fail "kernel log during use: $(head -3 <<<"$trouble" | tr '\n' ' ')"
  stop_pid "$(client_pid)"
  stop_server
  detail "reached $rendezvous through the rendezvous server on 127.0.0.1:$RENDEZVOUS_PORT; $busid on vhci port $port, usb-storage bound, $(sed -n 's/.*seconds=\([^ ]*\) mibps=\([^ ]*\).*/16 MiB read as the pattern in \1s (\2 MiB\/s)/p' <<<"$line"); STOP USING freed the port"
}

# The client with modprobe absent: a private mount namespace where /usr/sbin
# holds everything but the kmod tools.
# Replaces the calling shell: call it in a subshell or in the background.
run_without_modprobe() { # run_without_modprobe DIR COMMAND...: runs COMMAND in DIR, modprobe hidden
  local real=$ZVVM_STATE/real-sbin shadow=$ZVVM_STATE/no-modprobe-sbin dir=$1
  shift
  # exec: when started in the background, $! is then the client itself.
  exec unshare -m --propagation private bash -c '
    real=$1 shadow=$2 dir=$3; shift 3
    mkdir -p "$real" "$shadow" && mount --bind /usr/sbin "$real" || exit 90
    ln -sf "$real"/* "$shadow"/ && rm -f "$shadow"/{modprobe,insmod,rmmod,depmod,modinfo,lsmod} || exit 90
    mount --bind "$shadow" /usr/sbin || exit 91
    command -v modprobe >/dev/null && exit 92
    cd "$dir" && exec "$@"' fallback "$real" "$shadow" "$dir" "$@"
}

step_client_fallback() {
  local cwd ini=$ZVVM_STATE/fallback/zvclient.ini empty=$ZVVM_STATE/fallback/empty pid
  cwd=$(state_get fallback-cwd)
  write_client_ini "$ini" ""
  mkdir -p "$empty"
  unload_vhci || fail "vhci-hcd loaded and in use"
  # Checks 0 and 1 look at the working directory only.
  mv /system/lib/modules /system/lib/modules.away
  # Expanded now: the trap may run after this function's locals are gone.
  trap "chmod g-w '$cwd/vhci-hcd.ko'; [[ -d /system/lib/modules.away ]] && mv /system/lib/modules.away /system/lib/modules" EXIT

  # 0. A module file that others than root may change is refused.
  chmod g+w "$cwd/vhci-hcd.ko"
  run_without_modprobe "$cwd" "$ZVCLIENT" -c "$ini" -l "$ZVVM_STATE/fallback/client0.log" \
    >"$ZVVM_STATE/fallback/out0" 2>&1 &
  pid=$!
  temp_pid "$pid"
  wait_until 20 grep -q 'vhci-hcd.ko skipped' "$ZVVM_STATE/fallback/client0.log" "$ZVVM_STATE/fallback/out0" ||
    fail "a group-writable vhci-hcd.ko was not refused: $(tail -3 "$ZVVM_STATE/fallback/out0" | tr '\n' ' ')"
  stop_pid "$pid"
  vhci_loaded && fail "vhci-hcd loaded from a group-writable file"
  lsmod | grep -q '^usbip_core' && rmmod usbip_core # from the good usbip-core.ko
  chmod g-w "$cwd/vhci-hcd.ko"

  # 1. Module files in the working directory (console mode keeps it).
  run_without_modprobe "$cwd" "$ZVCLIENT" -c "$ini" -l "$ZVVM_STATE/fallback/client1.log" \
    >"$ZVVM_STATE/fallback/out1" 2>&1 &
  pid=$!
  temp_pid "$pid"
  wait_until 20 vhci_loaded || fail "not loaded from the working directory: $(tail -3 "$ZVVM_STATE/fallback/out1" | tr '\n' ' ')"
  mv /system/lib/modules.away /system/lib/modules
  stop_pid "$pid"
  wait_until 10 unload_vhci || fail "could not unload after the first run"

  # 2. Nothing in the working directory: /system/lib/modules/ (daemon mode, which runs in /).
  (run_without_modprobe "$empty" "$ZVCLIENT" -n -c "$ini" -l "$ZVVM_STATE/fallback/client2.log") \
    >"$ZVVM_STATE/fallback/out2" 2>&1 || fail "daemon start failed: $(tail -3 "$ZVVM_STATE/fallback/out2" | tr '\n' ' ')"
  wait_until 10 client_running || fail "no daemon"
  temp_pid "$(client_pid)"
  wait_until 20 vhci_loaded || fail "not loaded from /system/lib/modules/"
  stop_pid "$(client_pid)"
  wait_until 10 unload_vhci || fail "could not unload after the second run"
  detail "with modprobe absent, a group-writable vhci-hcd.ko refused; vhci-hcd loaded from the working directory and from /system/lib/modules/"
}

step=step_${1//-/_}
declare -F "$step" >/dev/null || fail "no function $step"
"$step"
