# Shared by the benchmarks: an optimised build, the namespace, a 1 GiB file,
# nginx on loopback, and a measuring wrapper. Sourced, not run.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_bin=${BENCH_BIN:-"$bench_root/build/bin"}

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
  [ -n "${BENCH_NO_BUILD:-}" ] && return 0
  "$bench_root/scripts/setup"
  cmake -S "$bench_root" -B "$bench_root/build" -DCMAKE_BUILD_TYPE=Release -DDADERARAV_SANITIZE=OFF -DDADERARAV_TESTS=OFF >/dev/null
  cmake --build "$bench_root/build" -j 2 >/dev/null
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

bench_start_nginx() {  # dir port [sendfile on|off] [workers]
  local conf="$1/nginx-$2.conf"
  cat >"$conf" <<CONF
worker_processes ${4:-2};
pid $1/nginx-$2.pid;
error_log $1/nginx-error-$2.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile ${3:-on};
  keepalive_requests 1000000;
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

bench_stop_nginx() {  # dir: every nginx this dir's configurations started
  local p
  for p in "$1"/nginx-*.pid; do
    [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null || true
  done
}

# CPU seconds (user + system, all threads) a process and its children used so
# far, from /proc; children counted only once waited for.
bench_proc_cpu() {  # pid...
  local ticks
  ticks=$(getconf CLK_TCK)
  local p total=0
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  awk "BEGIN{printf \"%.3f\", $total / $ticks}"
}

# Samples: one line per measured run, "contender figure value", in the file
# $bench_samples. The warm-up round is not recorded.
bench_record() {  # contender figure value
  printf '%s %s %s\n' "$1" "$2" "$3" >>"$bench_samples"
}

bench_now() { date +%s.%N; }
bench_diff() { awk "BEGIN{printf \"%.3f\", $2 - $1}"; }

# One row per contender, one column per figure: median (min..max).
bench_table() {  # "figure..." "contender..."
  awk -v figures="$1" -v contenders="$2" '
    function median(list, n,   a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      lo = a[1]; hi = a[n]; count = n
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function fmt(x) { return x >= 1000 ? sprintf("%.0f", x) : sprintf("%.3g", x) }
    { v[$1 " " $2] = v[$1 " " $2] " " $3 }
    END {
      nf = split(figures, f, " "); nc = split(contenders, c, " ")
      printf "%-14s", ""
      for (j = 1; j <= nf; j++) printf " %26s", f[j] " median (min..max)"
      printf "\n"
      for (i = 1; i <= nc; i++) {
        printf "%-14s", c[i]
        for (j = 1; j <= nf; j++) {
          key = c[i] " " f[j]
          if (!(key in v)) { printf " %26s", "-"; continue }
          m = median(v[key])
          printf " %26s", fmt(m) " (" fmt(lo) ".." fmt(hi) ")"
        }
        printf "   n=%d\n", count
      }
    }' "$bench_samples"
}

bench_median() {  # contender figure
  awk -v key="$1 $2" '$1 " " $2 == key { a[++n] = $3 }
    END {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      if (n == 0) print "nan"; else printf "%.6g\n", n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }' "$bench_samples"
}

# The ratio of medians, A over B.
bench_ratio() {  # figure A B [target text]
  local a b
  a=$(bench_median "$2" "$1")
  b=$(bench_median "$3" "$1")
  printf '%-50s %s%s\n' "$1 $2 / $3 (ratio of medians):" \
    "$(awk "BEGIN{ if ($b + 0 == 0) print \"n/a\"; else printf \"%.2f\", $a / $b }")" \
    "${4:+   target $4}"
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
