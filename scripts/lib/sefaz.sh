# shellcheck shell=bash
# The SEFAZ stand-in (balcor-sefaz-sim) for the demo: its test PKI and the shop's A1 made once,
# then the stand-in on a free port of 127.0.0.1. Source scripts/lib/cupsd.sh first (it holds the
# wait and stop helpers).
#
#   balcor_sefaz_certificates BINARY DIR CNPJ   # DIR/certificados: ca.pem, servidor.*, a1.pfx for
#                                               #   CNPJ, and senha (the A1's password, mode 0600);
#                                               #   kept when already there
#   balcor_sefaz_start BINARY DIR LOGS [ARGS...] # the stand-in with DIR/estado as its state and
#                                               #   ARGS (--csc, --falha ...): BALCOR_SEFAZ_URL,
#                                               #   BALCOR_SEFAZ_PID
#   balcor_sefaz_stop                           # safe to call twice, or when nothing was started

balcor_sefaz_certificates() {
  local binary=$1 dir=$2 cnpj=$3 certs=$2/certificados password
  if [ -s "$certs/a1.pfx" ] && [ -s "$certs/senha" ] && [ -s "$certs/ca.pem" ]; then
    return 0
  fi
  mkdir -p "$certs"
  # A password of this demo only, kept beside the file it opens, readable by this user alone.
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  (umask 077 && printf '%s\n' "$password" >"$certs/senha")
  if ! "$binary" --gerar-certificados "$certs" --cnpj "$cnpj" --senha "$password" \
    >"$dir/certificados.log" 2>&1; then
    echo "sefaz.sh: the stand-in could not make its certificates:" >&2
    cat "$dir/certificados.log" >&2
    rm -f "$certs/senha"
    return 1
  fi
}

balcor_sefaz_start() {
  local binary=$1 dir=$2 logs=$3 timeout=${BALCOR_START_TIMEOUT:-20} line=
  shift 3
  mkdir -p "$dir/estado" "$logs"
  # Faults switched at run time in an earlier demo do not carry over into this one.
  rm -f "$dir/estado/falhas"
  "$binary" --port 0 --certificados "$dir/certificados" --estado "$dir/estado" "$@" \
    >"$logs/sefaz.out" 2>"$logs/sefaz.log" &
  BALCOR_SEFAZ_PID=$!
  if ! _balcor_wait_for "$BALCOR_SEFAZ_PID" "$timeout" grep -q '^listening on ' "$logs/sefaz.out"; then
    echo "sefaz.sh: the SEFAZ stand-in did not start:" >&2
    cat "$logs/sefaz.log" >&2
    _balcor_stop_pid "$BALCOR_SEFAZ_PID"
    unset BALCOR_SEFAZ_PID
    return 1
  fi
  line=$(head -n1 "$logs/sefaz.out")
  BALCOR_SEFAZ_URL=${line#listening on }
  export BALCOR_SEFAZ_URL BALCOR_SEFAZ_PID
}

balcor_sefaz_stop() {
  if [ -n "${BALCOR_SEFAZ_PID:-}" ]; then
    _balcor_stop_pid "$BALCOR_SEFAZ_PID"
    unset BALCOR_SEFAZ_PID
  fi
}
