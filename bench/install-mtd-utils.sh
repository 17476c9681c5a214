#!/bin/sh
# Installs Debian's mtd-utils, whose flash_unlock and flashcp one of
# update_bench's scripts writes the flash with, when missing.
set -eu
if ! dpkg-query -W -f='${Status}' mtd-utils 2>/dev/null | grep -q "install ok installed"; then
  echo "installing: mtd-utils"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends mtd-utils
fi
