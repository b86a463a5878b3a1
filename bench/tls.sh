# Sourced by the benchmarks that speak TLS on loopback.

# bench_pki DIR: a throw-away CA (DIR/ca.pem) and a P-256 leaf for 127.0.0.1
# and localhost (DIR/tls.pem, DIR/tls.key); SSL_CERT_FILE names the CA.
bench_pki() {
  local d=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=vesk bench CA" -keyout "$d/ca.key" -out "$d/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$d/tls.key" -out "$d/tls.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$d/tls.ext"
  openssl x509 -req -in "$d/tls.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 1 -extfile "$d/tls.ext" -out "$d/tls.pem" 2>/dev/null
  export SSL_CERT_FILE=$d/ca.pem
}

# bench_tls_groups DIR GROUPS: an OpenSSL configuration whose one setting is
# the TLS group list GROUPS, for every OpenSSL program started from here on;
# an empty GROUPS keeps the machine's own configuration.
bench_tls_groups() {
  [ -n "$2" ] || return 0
  printf '%s\n' "openssl_conf = bench_init" "[bench_init]" "ssl_conf = bench_ssl" "[bench_ssl]" \
    "system_default = bench_tls" "[bench_tls]" "Groups = $2" >"$1/openssl.cnf"
  export OPENSSL_CONF=$1/openssl.cnf
}
