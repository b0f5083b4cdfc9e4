# shellcheck shell=bash
# A private CUPS scheduler with the receipt queue, for the tests and the demo. Everything lives in
# a temporary folder: the system's /etc/cups, /run/cups and its own cupsd are never touched.
#
#   source scripts/lib/cupsd.sh
#   balcor_capture_start BINARY OUT_DIR     # capture printer on a free port: BALCOR_CAPTURE_PORT,
#                                           #   BALCOR_CAPTURE_DIR, BALCOR_CAPTURE_PID
#   balcor_cupsd_start PORT [QUEUE]         # cupsd + raw queue (default BALCOR_ELGIN) pointed at
#                                           #   socket://127.0.0.1:PORT: CUPS_SERVER,
#                                           #   BALCOR_CUPSD_DIR, BALCOR_CUPSD_PID
#   balcor_cupsd_stop; balcor_capture_stop  # safe to call twice, or when nothing was started
#
# The start functions return non-zero, with the reason on stderr, when the service does not come
# up within BALCOR_START_TIMEOUT seconds (default 20). Stop them from an EXIT trap so that they go
# away when the tests fail too.

# Polls "$@" every 50 ms until it succeeds or the timeout passes; stops early when the process
# $1 has exited (its pid comes first).
_balcor_wait_for() {
  local pid=$1 timeout=$2 i
  shift 2
  for ((i = 0; i < timeout * 20; i++)); do
    if "$@"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}

# Sends TERM, waits up to 5 s, then KILL. Only for a child of this shell.
_balcor_stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

balcor_capture_start() {
  local binary=$1 out=$2 timeout=${BALCOR_START_TIMEOUT:-20} line=
  mkdir -p "$out"
  local log=$out/capture-printer.log
  # Port 0: the printer picks a free one and prints it on its first line.
  "$binary" --port 0 --out "$out" --png >"$out/capture-printer.port" 2>"$log" &
  BALCOR_CAPTURE_PID=$!
  if ! _balcor_wait_for "$BALCOR_CAPTURE_PID" "$timeout" grep -q '^listening on ' "$out/capture-printer.port"; then
    echo "cupsd.sh: the capture printer did not start:" >&2
    cat "$log" >&2
    _balcor_stop_pid "$BALCOR_CAPTURE_PID"
    unset BALCOR_CAPTURE_PID
    return 1
  fi
  line=$(head -n1 "$out/capture-printer.port")
  BALCOR_CAPTURE_PORT=${line##*:}
  BALCOR_CAPTURE_DIR=$out
  export BALCOR_CAPTURE_PORT BALCOR_CAPTURE_DIR BALCOR_CAPTURE_PID
}

balcor_capture_stop() {
  if [ -n "${BALCOR_CAPTURE_PID:-}" ]; then
    _balcor_stop_pid "$BALCOR_CAPTURE_PID"
  fi
  unset BALCOR_CAPTURE_PID BALCOR_CAPTURE_PORT
}

balcor_cupsd_start() {
  local port=$1 queue=${2:-BALCOR_ELGIN} timeout=${BALCOR_START_TIMEOUT:-20}
  local c user group
  c=$(mktemp -d "${TMPDIR:-/tmp}/balcor-cupsd.XXXXXX")
  # The socket backend runs as user lp when cupsd runs as root: it must traverse these folders.
  chmod 0755 "$c"
  mkdir -p "$c/etc" "$c/spool/tmp" "$c/cache" "$c/log" "$c/state"
  chmod 0755 "$c/etc" "$c/spool" "$c/cache" "$c/log" "$c/state"

  # As root the usual users apply (backends as lp, root administers); as anyone else cupsd runs
  # as that user, and that user's group administers it.
  local accounts="SystemGroup root"
  if [ "$(id -u)" != 0 ]; then
    user=$(id -un)
    group=$(id -gn)
    accounts="User $user
Group $group
SystemGroup $group"
  fi
  cat >"$c/etc/cups-files.conf" <<EOF
ServerRoot $c/etc
RequestRoot $c/spool
TempDir $c/spool/tmp
CacheDir $c/cache
StateDir $c/state
ErrorLog $c/log/error_log
AccessLog $c/log/access_log
PageLog $c/log/page_log
Printcap $c/printcap
FileDevice No
$accounts
EOF
  # Only the private socket: no network port, no browsing, no web interface, never idle-exit.
  cat >"$c/etc/cupsd.conf" <<EOF
LogLevel warn
Listen $c/cups.sock
Browsing No
WebInterface No
IdleExitTimeout 0
DefaultAuthType Basic
<Location />
  Order allow,deny
  Allow localhost
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job>
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document Cancel-Job CUPS-Authenticate-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices Pause-Printer Resume-Printer Enable-Printer Disable-Printer Pause-Printer-After-Current-Job Hold-New-Jobs Release-Held-New-Jobs Deactivate-Printer Activate-Printer Restart-Printer Shutdown-Printer Startup-Printer Promote-Job Schedule-Job-After Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
  if ! cupsd -t -c "$c/etc/cupsd.conf" -s "$c/etc/cups-files.conf" >"$c/log/check" 2>&1; then
    echo "cupsd.sh: the private cupsd configuration is rejected:" >&2
    cat "$c/log/check" >&2
    rm -rf "$c"
    return 1
  fi

  BALCOR_CUPSD_DIR=$c
  CUPS_SERVER=$c/cups.sock
  export BALCOR_CUPSD_DIR CUPS_SERVER
  cupsd -f -c "$c/etc/cupsd.conf" -s "$c/etc/cups-files.conf" >"$c/log/stdout" 2>&1 &
  BALCOR_CUPSD_PID=$!
  export BALCOR_CUPSD_PID

  if ! _balcor_wait_for "$BALCOR_CUPSD_PID" "$timeout" _balcor_cupsd_running; then
    echo "cupsd.sh: the private cupsd did not start within ${timeout}s:" >&2
    tail -n 20 "$c/log/stdout" "$c/log/error_log" >&2 2>/dev/null || true
    balcor_cupsd_stop
    return 1
  fi
  # No -m: a raw queue, whose jobs reach the backend unfiltered. (A driverless "-m everywhere"
  # would probe the socket with IPP and put that into the capture.)
  if ! lpadmin -p "$queue" -E -v "socket://127.0.0.1:$port" -o printer-is-shared=false >"$c/log/lpadmin" 2>&1 \
    || ! lpstat -p "$queue" >/dev/null 2>&1; then
    echo "cupsd.sh: the queue $queue could not be added:" >&2
    cat "$c/log/lpadmin" >&2
    tail -n 20 "$c/log/error_log" >&2 2>/dev/null || true
    balcor_cupsd_stop
    return 1
  fi
}

_balcor_cupsd_running() {
  lpstat -r 2>/dev/null | grep -q 'is running'
}

balcor_cupsd_stop() {
  if [ -n "${BALCOR_CUPSD_PID:-}" ]; then
    _balcor_stop_pid "$BALCOR_CUPSD_PID"
  fi
  if [ -n "${BALCOR_CUPSD_DIR:-}" ] && [ -d "$BALCOR_CUPSD_DIR" ]; then
    rm -rf "$BALCOR_CUPSD_DIR"
  fi
  unset BALCOR_CUPSD_PID BALCOR_CUPSD_DIR CUPS_SERVER
}
