#!/usr/bin/env bash
# Installs every Debian package the agent's build, tests and benchmarks need.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libyaml-cpp-dev libzstd-dev zlib1g-dev libarchive-dev libcli11-dev libfmt-dev
  libbpf-dev bpftool clang llvm libelf-dev libgtest-dev libgmock-dev
  libexpat1-dev libncurses-dev
  # libFuzzer targets: clang 16 is the first that compiles std::expected
  clang-16 libclang-rt-16-dev
  # test peers
  age zstd gzip tar libarchive-tools iproute2
  # the kernel test's guest (tests/kernel): QEMU, a static busybox, cpio
  qemu-system-x86 busybox-static cpio openssl
  # the boot test's guest root (tests/boot, scripts/guest-rootfs.sh)
  mmdebstrap
  postgresql postgresql-client mariadb-server mariadb-client
  nodejs npm tmux
  # S3 peers: awscli uploads and lists independently, botocore checks signatures
  awscli python3-botocore
  # the service installer's tests: useradd/userdel, systemd-analyze verify
  passwd systemd
  # benchmarks
  time bc
)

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
apt-get install "${apt_opts[@]}" --no-install-recommends "${missing[@]}"
# Debian starts packaged database servers on install; the tests run their own
# throwaway servers, so the system ones are stopped if they were started.
if command -v service >/dev/null 2>&1; then
  service postgresql stop >/dev/null 2>&1 || true
  service mariadb stop >/dev/null 2>&1 || true
fi
