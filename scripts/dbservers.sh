#!/usr/bin/env bash
# Throwaway PostgreSQL 15 and MariaDB servers for tests and benchmarks.
#
#   scripts/dbservers.sh start DIR   start both servers with their data in DIR
#                                    (created if missing) and print env lines
#   scripts/dbservers.sh stop DIR    stop them (by the pids they recorded)
#
# Both listen on 127.0.0.1 only, on free high ports, with sockets inside DIR.
# Logins over TCP need a password, so clients must really pass one:
# PostgreSQL user "postgres" (scram) and MariaDB user "ostrel"@"%", both with
# the password printed as DB_TEST_PASSWORD. As root, PostgreSQL runs as
# "postgres" and MariaDB as "mysql". The printed lines are also written to
# DIR/env:
#   PGHOST PGPORT PGUSER PG_SOCKET_DIR MYSQL_HOST MYSQL_PORT MYSQL_USER
#   MYSQL_SOCKET DB_TEST_PASSWORD
#
# Without more, neither server offers TLS. With DBSERVERS_TLS_DIR set to a
# directory holding server.pem (certificate) and server.key, both offer TLS
# with that certificate (each gets its own copy of the key, readable by it
# alone).
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [[ -z "$cmd" || -z "$dir" ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

password=ostrel-test-pw

pg_bin=/usr/lib/postgresql/15/bin
[[ -x $pg_bin/initdb ]] || pg_bin=$(dirname "$(command -v initdb)")

as_user() {
  local user=$1
  shift
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if port_free "$p"; then
      echo "$p"
      return 0
    fi
  done
  echo "dbservers: no free port found" >&2
  return 1
}

wait_pid_gone() {
  local pid=$1
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

start() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 0755 "$dir"
  if [[ $(id -u) -eq 0 ]] && ! runuser -u postgres -- test -x "$dir"; then
    echo "dbservers: $dir is not reachable by the postgres and mysql users (make its parents 0711 or wider)" >&2
    return 1
  fi

  # TLS material, one copy per server user.
  local pg_tls=() my_tls=()
  if [[ -n "${DBSERVERS_TLS_DIR:-}" ]]; then
    local who
    for who in pg my; do
      mkdir -p "$dir/tls-$who"
      cp "$DBSERVERS_TLS_DIR/server.pem" "$DBSERVERS_TLS_DIR/server.key" "$dir/tls-$who/"
      chmod 0600 "$dir/tls-$who/server.key"
    done
    if [[ $(id -u) -eq 0 ]]; then
      chown -R postgres: "$dir/tls-pg"
      chown -R mysql: "$dir/tls-my"
    fi
    pg_tls=(-c ssl=on -c "ssl_cert_file=$dir/tls-pg/server.pem" -c "ssl_key_file=$dir/tls-pg/server.key")
    my_tls=(--ssl-cert="$dir/tls-my/server.pem" --ssl-key="$dir/tls-my/server.key")
  fi

  # PostgreSQL
  local pg_port pg_data=$dir/pg pg_sock=$dir/pgsock
  pg_port=$(pick_port)
  mkdir -p "$pg_data" "$pg_sock"
  printf '%s\n' "$password" > "$dir/pgpass"
  : > "$dir/pg.log"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$pg_data" "$pg_sock" "$dir/pgpass" "$dir/pg.log"
  fi
  chmod 0700 "$pg_data"
  if ! as_user postgres "$pg_bin/initdb" -D "$pg_data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 --pwfile="$dir/pgpass" -E UTF8 --locale=C.UTF-8 >"$dir/pg-init.log" 2>&1; then
    echo "dbservers: initdb failed:" >&2
    tail -5 "$dir/pg-init.log" >&2
    return 1
  fi
  # A port found free can be taken by a concurrent test before the server
  # binds it: start again on another port when that happens.
  local started=0
  for _ in 1 2 3 4 5; do
    if as_user postgres "$pg_bin/pg_ctl" -D "$pg_data" -l "$dir/pg.log" -w -t 60 \
      -o "-p $pg_port -k $pg_sock -c listen_addresses=127.0.0.1 ${pg_tls[*]}" start >/dev/null; then
      started=1
      break
    fi
    as_user postgres "$pg_bin/pg_ctl" -D "$pg_data" -m immediate stop >/dev/null 2>&1 || true
    pg_port=$(pick_port)
  done
  if [[ $started -ne 1 ]]; then
    echo "dbservers: PostgreSQL did not start; see $dir/pg.log" >&2
    tail -20 "$dir/pg.log" >&2 || true
    return 1
  fi
  head -1 "$pg_data/postmaster.pid" > "$dir/pg.pid"

  # MariaDB
  local my_port my_data=$dir/my my_sock=$dir/mysock/mysqld.sock
  my_port=$(pick_port)
  # A temporary directory of its own: servers set up at the same moment
  # otherwise share /tmp, where one removes the other's temporary tables.
  local my_tmp=$dir/mytmp
  mkdir -p "$my_data" "$dir/mysock" "$my_tmp"
  : > "$dir/my.log"
  local user_opt=()
  if [[ $(id -u) -eq 0 ]]; then
    chown mysql: "$my_data" "$dir/mysock" "$my_tmp" "$dir/my.log"
    user_opt=(--user=mysql)
  fi
  if ! mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$my_data" --tmpdir="$my_tmp" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/my-init.log" 2>&1; then
    echo "dbservers: mariadb-install-db failed:" >&2
    head -5 "$dir/my-init.log" >&2
    return 1
  fi
  local up=0 daemon daemon_pid
  for _ in 1 2 3 4 5; do
    daemon=(mariadbd --no-defaults --datadir="$my_data" --tmpdir="$my_tmp" --socket="$my_sock" --port="$my_port"
      --bind-address=127.0.0.1 --pid-file="$dir/mysock/mysqld.pid" --log-error="$dir/my.log" "${my_tls[@]}")
    if [[ $(id -u) -eq 0 ]]; then
      setsid runuser -u mysql -- "${daemon[@]}" </dev/null >/dev/null 2>&1 &
    else
      setsid "${daemon[@]}" </dev/null >/dev/null 2>&1 &
    fi
    daemon_pid=$!
    for _ in $(seq 1 300); do
      if mysql --no-defaults -S "$my_sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
        up=1
        break
      fi
      # the server gave up (most often: its port was taken meanwhile)
      kill -0 "$daemon_pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ $up -eq 1 ]] && break
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait_pid_gone "$daemon_pid"
    my_port=$(pick_port)
  done
  if [[ $up -ne 1 ]]; then
    echo "dbservers: MariaDB did not start; see $dir/my.log" >&2
    tail -20 "$dir/my.log" >&2 || true
    return 1
  fi
  cp "$dir/mysock/mysqld.pid" "$dir/my.pid"
  mysql --no-defaults -S "$my_sock" -uroot -e \
    "CREATE USER 'ostrel'@'%' IDENTIFIED BY '$password'; GRANT ALL PRIVILEGES ON *.* TO 'ostrel'@'%' WITH GRANT OPTION;"

  cat > "$dir/env" <<EOF
PGHOST=127.0.0.1
PGPORT=$pg_port
PGUSER=postgres
PG_SOCKET_DIR=$pg_sock
MYSQL_HOST=127.0.0.1
MYSQL_PORT=$my_port
MYSQL_USER=ostrel
MYSQL_SOCKET=$my_sock
DB_TEST_PASSWORD=$password
EOF
  cat "$dir/env"
}

stop() {
  [[ -d "$dir" ]] || return 0
  local pid
  for f in pg.pid my.pid; do
    if [[ -s "$dir/$f" ]]; then
      pid=$(head -1 "$dir/$f")
      if [[ "$pid" =~ ^[0-9]+$ ]]; then
        kill -TERM "$pid" 2>/dev/null || true
        wait_pid_gone "$pid"
      fi
      rm -f "$dir/$f"
    fi
  done
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
