# The demo world, sourced by scripts/run.sh and scripts/e2e.sh: the demo account server and nginx
# serving the demo content, both on loopback ports of their own choosing. Every process started
# here is recorded in "$DEMO_DIR/pids" and ended by demo_stop, which the callers run from an EXIT
# trap, so nothing outlives the script that started it.

# demo_start DIR TOOLS [SCALE] [RATE]
#   DIR    scratch folder of the world (content, logs, pid records)
#   TOOLS  folder holding zlv_demo_accounts, zlv_demo_content and zlv_demo_game
#   SCALE  size factor of the demo builds (1: packs of about 6 MiB)
#   RATE   nginx limit_rate per connection (e.g. 1m), empty for none
# Sets DEMO_API_URL and DEMO_CDN_URL.
demo_start() {
  DEMO_DIR=$1
  local tools=$2 scale=${3:-1} rate=${4:-}
  mkdir -p "$DEMO_DIR"
  DEMO_PIDS=$DEMO_DIR/pids
  : >"$DEMO_PIDS"

  local content=$DEMO_DIR/content stamp=$DEMO_DIR/content/.made-scale-$scale
  if [[ ! -f $stamp || $tools/zlv_demo_content -nt $stamp || $tools/zlv_demo_game -nt $stamp ]]; then
    rm -rf "$content"
    "$tools/zlv_demo_content" --out "$content" --game "$tools/zlv_demo_game" --scale "$scale" || return 1
    touch "$stamp"
  fi

  rm -f "$DEMO_DIR/accounts.port"
  "$tools/zlv_demo_accounts" --port-file "$DEMO_DIR/accounts.port" >"$DEMO_DIR/accounts.out" \
    2>"$DEMO_DIR/accounts.log" &
  local accounts=$!
  echo "$accounts" >>"$DEMO_PIDS"
  # It names its port once it listens; the limit only matters when it cannot start.
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    [[ -s $DEMO_DIR/accounts.port ]] && break
    if ! kill -0 "$accounts" 2>/dev/null; then
      echo "demo: the account server did not start; see $DEMO_DIR/accounts.log" >&2
      return 1
    fi
    sleep 0.05
  done
  [[ -s $DEMO_DIR/accounts.port ]] || { echo "demo: the account server did not start" >&2; return 1; }
  DEMO_API_URL=http://127.0.0.1:$(<"$DEMO_DIR/accounts.port")

  demo_start_nginx "$content" "$rate" || return 1
  DEMO_CDN_URL=http://127.0.0.1:$DEMO_NGINX_PORT
}

# demo_start_nginx ROOT RATE [PORT]: nginx in the foreground, one process, on PORT or on the first
# free port it finds. A request for a file whose sibling "<file>.fail" exists is answered 503
# (how the tests make the server fail in the middle of a download).
demo_start_nginx() {
  local root=$1 rate=$2 want=${3:-}
  local dir=$DEMO_DIR/nginx
  mkdir -p "$dir/tmp"
  local try port pid
  for ((try = 0; try < 20; try++)); do
    port=${want:-$((20000 + (RANDOM % 20000)))}
    cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  types { application/json json; text/plain txt; }
  default_type application/octet-stream;
  log_format ranges '\$request_uri \$status \$body_bytes_sent "\$http_range"';
  access_log $dir/access.log ranges;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $root;
    ${rate:+limit_rate $rate;}
    location / {
      if (-f \$request_filename.fail) { return 503; }
    }
  }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    pid=$!
    echo "$pid" >>"$DEMO_PIDS"
    # Until it listens, or has ended (its port was taken: try another).
    local deadline=$((SECONDS + 60))
    while ((SECONDS < deadline)); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        DEMO_NGINX_PORT=$port
        DEMO_NGINX_PID=$pid
        return 0
      fi
      demo_alive "$pid" || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [[ -z $want ]] || break
  done
  echo "demo: nginx did not start; see $dir/error.log" >&2
  return 1
}

# demo_alive PID: the process runs (an ended child that is not reaped yet does not count).
demo_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# demo_stop: ends every recorded process (TERM, then KILL after 5 s) and forgets them. Safe under
# `set -e`: a process that has already ended is no error.
demo_stop() {
  [[ -n ${DEMO_PIDS:-} && -f $DEMO_PIDS ]] || return 0
  local pid pids
  pids=$(<"$DEMO_PIDS")
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  local i
  for ((i = 0; i < 50; i++)); do
    local alive=0
    for pid in $pids; do demo_alive "$pid" && alive=1 || true; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  : >"$DEMO_PIDS"
}

# demo_config FILE API CDN INSTALL: writes the launcher's config.json pointing at the demo world,
# keeping whatever else an earlier run saved there (profiles, last realm, ...).
demo_config() {
  node - "$@" <<'JS'
const fs = require('fs');
const path = require('path');
const [file, api, cdn, install] = process.argv.slice(2);
let config = {};
try {
  const old = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (old && typeof old === 'object' && !Array.isArray(old)) config = old;
} catch {}
const rest = { ...config };
delete rest.api_url;
delete rest.cdn_base;
delete rest.install_dir;
const written = { api_url: api, cdn_base: cdn, install_dir: install, ...rest };
fs.mkdirSync(path.dirname(file), { recursive: true });
fs.writeFileSync(file, JSON.stringify(written, null, 2));
JS
}
