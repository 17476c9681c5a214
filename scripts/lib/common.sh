# What the scripts of scripts/ (and the bash ones of bench/) do alike: their
# usage, the arguments they refuse, root, JOBS and apt. Sourced by them,
# before they change directory.
# shellcheck shell=bash

# The script's own path, absolute: usage() reads it after the script has
# changed directory.
script_path=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)/$(basename -- "$0")
# Its name in messages, with its directory: scripts/demo, bench/cksum_bench.sh.
script=$(basename -- "$(dirname -- "$script_path")")/$(basename -- "$0")

# The usage is the script's header comment, so that it is written once.
usage() {
  sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "$script_path"
}

refuse() {
  echo "$script: $1" >&2
  usage >&2
  exit 2
}

# The answer to an argument the script does not take itself: the usage for
# -h and --help, a refusal for anything else.
other_argument() {
  case $1 in
    -h | --help) usage; exit 0 ;;
    -*) refuse "unknown option: $1" ;;
    *) refuse "unexpected argument: $1" ;;
  esac
}

# For a script that takes no arguments.
no_arguments() {
  [ $# -eq 0 ] || other_argument "$1"
}

# Prints the value of the environment variable $1 when it is a positive
# integer (08 is 8) and refuses it otherwise; unset or empty gives $2. Called
# as var=$(positive_integer NAME DEFAULT) || exit.
positive_integer() {
  local value=${!1:-$2}
  case $value in
    '' | *[!0-9]*) ;;
    *)
      # The test also refuses a number too large for the shell to compare.
      if [ "$value" -ge 1 ] 2>/dev/null; then
        echo $((10#$value))
        return
      fi
      ;;
  esac
  echo "$script: $1 must be a positive integer, not '$value'" >&2
  exit 2
}

# JOBS bounds every parallel build and test run; by default one per processor.
jobs_from_environment() {
  # shellcheck disable=SC2034 # read by the scripts
  jobs=$(positive_integer JOBS "$(nproc)") || exit
}

# The smaller of two numbers.
at_most() {
  if [ "$1" -le "$2" ]; then echo "$1"; else echo "$2"; fi
}

# Said before anything is touched: as another user the first step would
# fail half-way.
need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: must be run as root: $1" >&2
    exit 1
  fi
}

# Waits for another apt or dpkg run to finish instead of failing on its lock.
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# apt-get update does not wait for the package lists' lock as the
# installation waits for dpkg's (apt 2.6): tried again while another run
# holds it, for as long.
apt_get_update() {
  local waited=0 output
  until output=$(apt_get update -qq 2>&1); do
    if [ "$waited" -ge 600 ] || ! grep -q 'lock' <<<"$output"; then
      printf '%s\n' "$output" >&2
      return 1
    fi
    [ "$waited" -gt 0 ] || echo "waiting for another apt run to release the package lists"
    sleep 2
    waited=$((waited + 2))
  done
  [ -z "$output" ] || printf '%s\n' "$output"
}

# Installs those of the packages that are missing, without their
# recommends: qemu-user's would register ARM programs with the kernel's
# binfmt_misc for the whole machine. A package of armhf (name:armhf) adds
# Debian's armhf architecture first.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  case " ${missing[*]} " in
    *:armhf\ *)
      dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
      ;;
  esac
  apt_get_update
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}
