#!/usr/bin/env bash
# Installs every Debian package the agent's build, tests and benchmarks need.
# Idempotent and non-interactive: packages already present are left alone.
#
#   scripts/install-deps.sh [build|peers]
#     build   only what the normal build needs (compilers, libraries)
#     peers   only the rest (fuzzing compiler, test peers, guests, benchmarks)
#     (none)  both
# scripts/test.sh installs "build" first and "peers" while the code compiles.
set -euo pipefail

group=${1:-all}
case $group in
  build|peers|all) ;;
  *) echo "install-deps: unknown group $group (build, peers)" >&2; exit 2 ;;
esac

build_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libyaml-cpp-dev libzstd-dev zlib1g-dev libarchive-dev libcli11-dev libfmt-dev
  libbpf-dev bpftool clang llvm libelf-dev libgtest-dev libgmock-dev
  libexpat1-dev libncurses-dev
  # found when the build is configured: without them, the suites that drive
  # the agent through Node or tmux would not be registered at all
  nodejs npm tmux
)
peer_packages=(
  # libFuzzer targets: clang 16 is the first that compiles std::expected
  clang-16 libclang-rt-16-dev
  # test peers
  age zstd gzip tar libarchive-tools iproute2
  # the kernel test's guest (tests/kernel): QEMU, a static busybox, cpio,
  # btrfs-progs for the image of a btrfs file system the guest mounts, and
  # xz-utils for the 6.12 kernel's compressed modules
  qemu-system-x86 busybox-static cpio openssl btrfs-progs xz-utils
  # the boot test's guest root (tests/boot, scripts/guest-rootfs.sh)
  mmdebstrap
  postgresql postgresql-client mariadb-server mariadb-client
  # S3 peers: awscli uploads and lists independently, botocore checks signatures
  awscli python3-botocore
  # the service installer's tests: useradd/userdel, systemd-analyze verify
  passwd systemd
  # benchmarks
  time bc
)
case $group in
  build) packages=("${build_packages[@]}") ;;
  peers) packages=("${peer_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${peer_packages[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node/npm may come from outside Debian on some images: keep those if they work.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]} == 0)); then
  echo "install-deps: everything present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
apt-get update -q
# dpkg syncs every file it unpacks; on a throwaway build or test machine that
# is most of the installation time, so eatmydata turns the syncs off.
if ! command -v eatmydata >/dev/null; then
  apt-get install "${apt_opts[@]}" --no-install-recommends eatmydata || true
fi
nosync=()
command -v eatmydata >/dev/null && nosync=(eatmydata)
"${nosync[@]}" apt-get install "${apt_opts[@]}" --no-install-recommends "${missing[@]}"
# Debian starts packaged database servers on install; the tests run their own
# throwaway servers, so the system ones are stopped if they were started.
if command -v service >/dev/null 2>&1; then
  service postgresql stop >/dev/null 2>&1 || true
  service mariadb stop >/dev/null 2>&1 || true
fi
