# Shell helpers for the test runners that lay private tmpfs mounts over
# system directories (sourced, not run).

# The paths a runner must keep reachable: the checkout and the program it
# runs (a checkout or build directory may well lie below /tmp or /root).
sandbox_keep_paths() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
  printf '%s\n' "$here"
  [[ -n "${1:-}" && -e "$1" ]] && readlink -f "$1"
  return 0
}

# Names the program under test uses below the covered directories; a kept
# path may not be one of them, or a test would remove or replace it.
SANDBOX_RESERVED="/tmp/zvclient /tmp/zvclient_response /tmp/zvclient_ipc /tmp/zvbb /tmp/zvtest /root/.zvui /run/zvclient.pid"

# cover_keeping DIR PATH...: mounts an empty tmpfs over DIR; every PATH below
# DIR stays reachable at its place (its first component below DIR is bound
# back from the original directory).
cover_keeping() {
  local dir=$1 fd path rest top
  shift
  exec {fd}<"$dir"
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
  for path in "$@"; do
    case "$path" in
      "$dir"/?*)
        rest=${path#"$dir"/}
        top="$dir/${rest%%/*}"
        case " $SANDBOX_RESERVED " in
          *" $top "*)
            echo "sandbox: $top is a path the client uses itself; build and test outside it" >&2
            exit 1
            ;;
        esac
        if [[ ! -e "$top" ]]; then
          mkdir -p "$top"
          mount --no-canonicalize --bind "/proc/self/fd/$fd/${rest%%/*}" "$top"
        fi
        ;;
    esac
  done
  exec {fd}<&-
}
