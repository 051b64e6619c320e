#!/usr/bin/env bash
# Starts or stops the signature-checking S3-compatible test server
# (tools/s3rver) on a free loopback port.
#
#   scripts/s3rver.sh start DIR [--cert CERT --key KEY]   prints the port
#   scripts/s3rver.sh stop DIR
#
# DIR holds the objects, the port, the pid and the server's log. The bucket,
# the extra key pair and the TLS files come from S3RVER_BUCKET,
# S3RVER_ACCESS_KEY/S3RVER_SECRET_KEY and the options (see server.js).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?usage: s3rver.sh start|stop DIR}
dir=${2:?usage: s3rver.sh start|stop DIR}
shift 2

case $cmd in
start)
  if [[ ! -d $root/tools/s3rver/node_modules/@20minutes/s3rver ]]; then
    (cd "$root/tools/s3rver" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
  mkdir -p "$dir"
  rm -f "$dir/port"
  # s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in
  # its legacy provider: without it every listing past one page fails with 500.
  node --openssl-legacy-provider "$root/tools/s3rver/server.js" "$dir" "$@" >"$dir/s3rver.log" 2>&1 &
  echo $! >"$dir/pid"
  # Node starts in well under a second, but a loaded test machine can take
  # several.
  for _ in $(seq 1 600); do
    if [[ -s $dir/port ]]; then
      cat "$dir/port"
      echo
      exit 0
    fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "s3rver: exited early:" >&2
      cat "$dir/s3rver.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "s3rver: no port after 30 s" >&2
  kill "$(cat "$dir/pid")" 2>/dev/null || true
  exit 1
  ;;
stop)
  if [[ -s $dir/pid ]]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
  ;;
*)
  echo "usage: s3rver.sh start|stop DIR" >&2
  exit 2
  ;;
esac
