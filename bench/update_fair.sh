#!/bin/sh
# Usage: bench/update_fair.sh UPDATE_DIR VOLUME PLAN TOOL [flashcp | BACKUP_BS WRITE_BS COMPARE_BS]
#        bench/update_fair.sh -h | --help
#
# The same input and output as update_equivalent.sh, done the way one would
# do it by hand, free of the block sizes the update program must keep; as
# root, in the simulated appliance of update_bench like that script.
#
# The arguments and PLAN are those of update_equivalent.sh. By default the
# backups, the writes and the read-back go in blocks of 1 MiB and each
# partition is erased with one request; "flashcp" writes each partition with
# mtd-utils' flash_unlock and flashcp (erase, write, verify) instead. Block
# sizes given run the default steps in them, so that update_bench can show
# what the update program's blocks (16384 16384 8192) cost.
set -eu

# Run alone with sh as update_equivalent.sh is, and checked the same way.
usage() {
  sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "$0"
}
refuse() {
  echo "bench/update_fair.sh: $1" >&2
  usage >&2
  exit 2
}
for argument; do
  case $argument in
    -h | --help) usage; exit 0 ;;
    -*) refuse "unknown option: $argument" ;;
  esac
done
case $#:${5:-} in
  4:* | 5:flashcp) ;;
  7:*)
    for size in "$5" "$6" "$7"; do
      case $size in
        '' | 0* | *[!0-9]*) refuse "a block size is a positive number of bytes, not '$size'" ;;
      esac
    done
    ;;
  *) refuse "needs UPDATE_DIR VOLUME PLAN TOOL, then flashcp or three block sizes or nothing" ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/update_fair.sh: must be run as root: it mounts a partition and writes the flash" >&2
  exit 1
fi

dir=$1
volume=$2
plan=$3
tool=$4
writer=blocks
if [ "${5:-}" = flashcp ]; then
  writer=flashcp
  shift
fi
backup_bs=${5:-1048576}
write_bs=${6:-1048576}
compare_bs=${7:-1048576}
log=/var/log/tarqupdate.log

cd "$dir"
echo "Start of the update..." >>"$log"

/sbin/sfdisk -l -uS -N1 /dev/sda >/dev/null 2>&1
/sbin/sfdisk -l -uS -N3 /dev/sda >/dev/null 2>&1 || true

fisdev=
while IFS='|' read -r kind a b c d e f; do
  if [ "$kind" = fisdev ]; then fisdev=$a; fi
done <"$plan"

# The bootloader comparison, the padded image made in a pipe.
while IFS='|' read -r kind dev file filesize partsize rest; do
  [ "$kind" = boot ] || continue
  flash_sum=$(/usr/bin/cksum <"$dev")
  image_sum=$({
    cat "$file"
    if [ "$partsize" -gt "$filesize" ]; then
      tr '\000' '\377' </dev/zero | head -c $((partsize - filesize))
    fi
  } | /usr/bin/cksum)
  [ "$flash_sum" != "$image_sum" ] || echo "the bootloader is the same" >&2
done <"$plan"

/bin/rm -rf "$dir/b@ckup"
/bin/mkdir -p "$dir/b@ckup"
while IFS='|' read -r kind dev name rest; do
  [ "$kind" = backup ] || continue
  /bin/dd if="$dev" of="$dir/b@ckup/mtd_$name" bs="$backup_bs" 2>/dev/null
done <"$plan"

# Each partition: its window, unlocked and erased whole, written, read back
# and compared, and its FIS entry.
while IFS='|' read -r kind dev name file base size datalen; do
  [ "$kind" = write ] || continue
  "$tool" resize "$dev" "$base" "$size"
  if [ "$writer" = flashcp ]; then
    /usr/sbin/flash_unlock "$dev" >/dev/null
    # -A: the whole partition erased, as the update program leaves it.
    /usr/sbin/flashcp -A "$file" "$dev"
  else
    "$tool" unlock "$dev"
    "$tool" erase "$dev" 0 "$size"
    /bin/dd if="$file" of="$dev" bs="$write_bs" conv=notrunc 2>/dev/null
    /bin/dd if="$dev" bs="$compare_bs" count="$datalen" iflag=count_bytes 2>/dev/null | cmp -s - "$file"
  fi
  "$tool" fis "$fisdev" "$name" "$base" "$size" "$datalen"
done <"$plan"

/bin/mkdir -p /tmpRoot >/dev/null
/bin/mount /dev/sda1 /tmpRoot
/bin/rm -rf /tmpRoot/.tarq/patch
/bin/mkdir -p /tmpRoot/.tarq/patch
: >/tmp/checksum.tarq.recover
while IFS='|' read -r kind file rest; do
  [ "$kind" = migrate ] || continue
  /bin/cp -f "./$file" /tmpRoot/.tarq/patch
  /bin/grep -i -e "$file" checksum.tarq >>/tmp/checksum.tarq.recover
done <"$plan"
/bin/cp -af /tmp/checksum.tarq.recover /tmpRoot/.tarq/patch/checksum.tarq
/bin/umount -R /tmpRoot

/usr/bin/xz -cd "$dir/hda1.tgz" >"$volume/TarqUpgrade.tar"
line=$(cd "$volume" && /usr/bin/cksum -o 3 TarqUpgrade.tar)
echo "$line" >"$volume/checksum.tarq"
/bin/mv -f "$dir/packages" "$volume/TarqUpgradePackages"
/bin/mv -f "$dir/indexdb.txz" "$volume/TarqUpgradeIndexdb.txz"
/bin/mv -f "$dir/tarqhdpack_img.txz" "$volume/TarqUpgradeTarqhdpackImg.txz"

/bin/rm -rf "$dir/b@ckup"
echo "Congratulations!! The update has been completed!!" >>"$log"
