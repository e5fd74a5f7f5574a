# Shared by the benchmarks: an optimised build, the namespace, a 1 GiB file,
# nginx on loopback, and a measuring wrapper. Sourced, not run.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_bin="$bench_root/build/bin"

bench_prepare() {  # packages..., then build; re-enters in a private namespace
  local missing=()
  for p in "$@" time; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  if [ ${#missing[@]} -gt 0 ]; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  "$bench_root/scripts/setup"
  cmake -S "$bench_root" -B "$bench_root/build" -DCMAKE_BUILD_TYPE=Release -DDADERARAV_SANITIZE=OFF -DDADERARAV_TESTS=OFF >/dev/null
  cmake --build "$bench_root/build" -j "$(nproc)" >/dev/null
}

bench_enter_namespace() {  # "$0" "$@"
  if [ "$(id -u)" -eq 0 ]; then exec unshare -n "$@" --inside; else exec unshare -rn "$@" --inside; fi
}

# Runs a command under /usr/bin/time; sets wall, cpu (user+sys) and rss_mb.
bench_measure() {
  local out
  out=$(mktemp)
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" >/dev/null
  read -r wall user sys rss <"$out"
  rm -f "$out"
  cpu=$(awk "BEGIN{printf \"%.2f\", $user + $sys}")
  rss_mb=$(awk "BEGIN{printf \"%.1f\", $rss / 1024}")
}

bench_make_file() {  # path size_mib
  head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$1"
}

bench_start_nginx() {  # dir port
  local conf="$1/nginx.conf"
  cat >"$conf" <<CONF
worker_processes 2;
pid $1/nginx.pid;
error_log $1/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $1;
  proxy_temp_path $1;
  fastcgi_temp_path $1;
  uwsgi_temp_path $1;
  scgi_temp_path $1;
  server { listen 127.0.0.1:$2; root $1/www; }
}
CONF
  nginx -c "$conf"
}

bench_wait_line() {  # file text
  for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# t and k of a control request signed now (see the control API).
bench_control_auth() {
  local t k bytes="" i
  t=$(date +%s)
  for i in 0 1 2 3 4 5 6 7; do bytes+=$(printf '\\x%02x' $(((t >> (8 * i)) & 255))); done
  k=$( { printf '&~%%%s' "$t"; printf "$bytes"; } | md5sum | cut -c1-32)
  printf 't=%s&k=%s' "$t" "$k"
}
