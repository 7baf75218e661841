#!/usr/bin/env bash
# Builds the Debian package build/package/qxtest_<version>_amd64.deb from the tree as it is:
# only the five programs (with the normal build's flags, so the compiler cache has them after a
# normal build; stripped as they are packaged), their manual pages, the desktop entry, then CPack.
#   dev/package.sh          builds the package
#   dev/package.sh --test   and proves it installed (packaging/install_test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

./dev/setup.sh
cmake --preset package
cmake --build --preset package
rm -f build/package/*.deb
cpack --preset package
deb=$(ls build/package/*.deb)
echo "package: $deb"
if [[ ${1:-} == --test ]]; then
  ./packaging/install_test.sh "$deb"
fi
