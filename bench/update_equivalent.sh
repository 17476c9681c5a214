#!/bin/sh
# Usage: bench/update_equivalent.sh UPDATE_DIR VOLUME PLAN TOOL
#        bench/update_equivalent.sh -h | --help
#
# The input and output of a whole update run on a model that boots from its
# flash alone, done by the shell and the system's own programs: what the
# update program's run costs at least. update_bench runs it as root in the
# simulated appliance beside the real program, on the same patch, and
# compares times; anywhere else it would rewrite that machine's flash, its
# "/dev/sda1" and its log.
#
# UPDATE_DIR is the unpacked patch ("/volume1/upd@te"), VOLUME the data volume
# the archives are staged on ("/volume1"), TOOL our flash request tool
# (mtd_request). PLAN holds one line per step, fields separated by "|",
# numbers in decimal:
#
#   boot|DEV|FILE|FILESIZE|PARTSIZE          the bootloader image to compare
#   backup|DEV|NAME                          every flash partition, in order
#   write|DEV|NAME|FILE|FLASHBASE|SIZE|DATALEN   every partition to write
#   fisdev|DEV                               the FIS directory's partition
#   migrate|FILE                             what the migration copies
#
# Checks that the update program makes from its own memory (version files,
# the mount table, the FIS directory, free space) have no counterpart here.
set -eu

# update_bench runs this file alone with sh, without scripts/lib/common.sh,
# which is bash's: its usage, refusal and root check are written out here.
usage() {
  sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "$0"
}
refuse() {
  echo "bench/update_equivalent.sh: $1" >&2
  usage >&2
  exit 2
}
for argument; do
  case $argument in
    -h | --help) usage; exit 0 ;;
    -*) refuse "unknown option: $argument" ;;
  esac
done
[ $# -eq 4 ] || refuse "needs UPDATE_DIR VOLUME PLAN TOOL"
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/update_equivalent.sh: must be run as root: it mounts a partition and writes the flash" >&2
  exit 1
fi

dir=$1
volume=$2
plan=$3
tool=$4
log=/var/log/tarqupdate.log
erase_step=524288

cd "$dir"
echo "Start of the update..." >>"$log"

# The analysis asks the partitioning tool for the system and swap
# partitions of the first disk.
/sbin/sfdisk -l -uS -N1 /dev/sda >/dev/null 2>&1
/sbin/sfdisk -l -uS -N3 /dev/sda >/dev/null 2>&1 || true

fisdev=
while IFS='|' read -r kind a b c d e f; do
  if [ "$kind" = fisdev ]; then fisdev=$a; fi
done <"$plan"

# The bootloader comparison: the flash's checksum against that of the image
# padded with erased bytes to the partition's length, in a file of its own.
while IFS='|' read -r kind dev file filesize partsize rest; do
  [ "$kind" = boot ] || continue
  flash_sum=$(/usr/bin/cksum "$dev")
  padded=/tmp/imgbuff.tmp.$$
  /bin/cp "$file" "$padded"
  if [ "$partsize" -gt "$filesize" ]; then
    tr '\000' '\377' </dev/zero | head -c $((partsize - filesize)) >>"$padded"
  fi
  image_sum=$(/usr/bin/cksum "$padded")
  rm -f "$padded"
  set -- $flash_sum
  flash_crc=$1
  set -- $image_sum
  [ "$flash_crc" != "$1" ] || echo "the bootloader is the same" >&2
done <"$plan"

# The backup of every partition, block by block as the rollback reads it.
/bin/rm -rf "$dir/b@ckup"
/bin/mkdir -p "$dir/b@ckup"
while IFS='|' read -r kind dev name rest; do
  [ "$kind" = backup ] || continue
  /bin/dd if="$dev" of="$dir/b@ckup/mtd_$name" bs=16384 2>/dev/null
done <"$plan"

# Each partition: its window, unlock, erase in 512 KiB steps and then in
# erase blocks, the image written in 16 KiB blocks, read back in 8 KiB blocks
# and compared, and its FIS entry.
while IFS='|' read -r kind dev name file base size datalen; do
  [ "$kind" = write ] || continue
  "$tool" resize "$dev" "$base" "$size"
  "$tool" unlock "$dev"
  ranges=
  offset=0
  steps=$((size / erase_step))
  while [ "$steps" -gt 0 ]; do
    ranges="$ranges $offset $erase_step"
    offset=$((offset + erase_step))
    steps=$((steps - 1))
  done
  # The rest in erase blocks; the simulated chip's are 64 KiB.
  while [ "$offset" -lt "$size" ]; do
    ranges="$ranges $offset 65536"
    offset=$((offset + 65536))
  done
  "$tool" erase "$dev" $ranges
  /bin/dd if="$file" of="$dev" bs=16384 conv=notrunc 2>/dev/null
  /bin/dd if="$dev" bs=8192 count="$datalen" iflag=count_bytes 2>/dev/null | cmp -s - "$file"
  "$tool" fis "$fisdev" "$name" "$base" "$size" "$datalen"
done <"$plan"

# The copy for a later system migration, on the system partition, each file
# with its line of "checksum.tarq".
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

# The staging: the root file system archive unpacked onto the volume with its
# checksum line (the four-byte sample the program adds is left out), and the
# package archives moved beside it.
/usr/bin/xz -cd "$dir/hda1.tgz" >"$volume/TarqUpgrade.tar"
line=$(cd "$volume" && /usr/bin/cksum -o 3 TarqUpgrade.tar)
echo "$line" >"$volume/checksum.tarq"
/bin/mv -f "$dir/packages" "$volume/TarqUpgradePackages"
/bin/mv -f "$dir/indexdb.txz" "$volume/TarqUpgradeIndexdb.txz"
/bin/mv -f "$dir/tarqhdpack_img.txz" "$volume/TarqUpgradeTarqhdpackImg.txz"

/bin/rm -rf "$dir/b@ckup"
echo "Congratulations!! The update has been completed!!" >>"$log"
