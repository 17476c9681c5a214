#!/usr/bin/env bash
# Usage: bench/install-mtd-utils.sh [-h | --help]
#
# Installs Debian's mtd-utils, whose flash_unlock and flashcp one of
# update_bench's scripts writes the flash with, when missing; as root then.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../scripts/lib/common.sh
. "$(dirname "$0")/../scripts/lib/common.sh"
no_arguments "$@"
if ! dpkg-query -W -f='${Status}' mtd-utils 2>/dev/null | grep -q "install ok installed"; then
  need_root "it installs mtd-utils"
  install_missing mtd-utils
fi
