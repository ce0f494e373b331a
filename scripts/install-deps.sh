#!/usr/bin/env bash
# Installs what the project needs on Debian (run as root, or with sudo present).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config          # native build
  g++-mingw-w64-x86-64-posix                # Windows cross-build
  wine wine64                               # runs the Windows tests
  googletest libgtest-dev libgmock-dev      # tests (built from source for each target)
  libcli11-dev                              # command-line parsing of the pelorin tool
  libxxhash-dev                             # fast content hashing in the image store
  libzstd-dev dpkg-dev                      # chunk compression in the image store; dpkg-source unpacks its source for the Windows build
  libssl-dev                                # SHA-256 that confirms shared content
  libfuse3-dev fuse3                        # mounting images on Linux
  libcurl4-openssl-dev                      # HTTP(S) to OCI registries (push, pull, mounts from a registry)
  nlohmann-json3-dev                        # registry manifests, tokens and error answers; the command's --json (JSON)
  bash-completion man-db                    # where the completion goes; the tests of the completion and the man page
  openssl                                   # TLS certificates the registry tests make
  docker-registry apache2-utils             # a real registry for the registry tests and benchmark; htpasswd for its users
  skopeo                                    # registry tests: copies of the artifact by another client, its login file
  python3                                   # the registry tests' token service; the scale benchmark's tree
  libcap-dev libattr1-dev libacl1-dev attr acl  # capabilities, xattrs and ACLs of source trees
  libcap2-bin libgstreamer1.0-0             # getcap/setcap; a real file of /usr with a capability (tests)
  clang libclang-rt-14-dev                  # libFuzzer harnesses
  libc++-dev                                # a libc++ host, which pelorin.h must refuse
  squashfs-tools squashfuse erofs-utils wimtools time bc  # benchmark peers
  ntfs-3g                                   # a real NTFS volume as a source in the tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Windows build links libzstd built from Debian's source of the same version.
"$(dirname "$0")/fetch-zstd-windows.sh"
