#!/usr/bin/env bash
# varnftp certificate: the FTP server's TLS certificate and key. What install refuses (a key
# that is not the certificate's, encrypted or weak; a chain that leads nowhere; a validity
# ended or not begun; a key inside the certificate file) and warns of (an authority this
# system does not trust, an end within 30 days, a name not covered), what it leaves on disk
# (the key root's and 0600, replaced whole; nothing at all after a refusal), what generate
# makes, and what show and --json print. The pairs are made with openssl here; the server's
# use of them is tested with a real TLS client in ftpd_server_test.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
[ "$(id -u)" -eq 0 ] || {
    echo "the key is installed as root's: this test needs root" >&2
    exit 1
}
make_root
make_work
printf 'ftpport="2121"\n' >"$root/etc/varninfo.conf"
ssl=$root/etc/varn/ssl

run() {
    out=$("$cli" --root "$root" "$@" 2>"$work/stderr")
    status=$?
    err=$(cat "$work/stderr")
}

# ---- Pairs made here ----
cd "$work" || exit 1
quiet() { "$@" >/dev/null 2>&1; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 400 -subj /CN=ftp.example \
    -addext subjectAltName=DNS:ftp.example,DNS:*.lan.example -keyout self.key -out self.pem
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 10 -subj /CN=soon.example \
    -keyout soon.key -out soon.pem
quiet openssl req -x509 -newkey rsa:1024 -nodes -days 400 -subj /CN=weak.example \
    -keyout weak.key -out weak.pem
quiet openssl pkey -in self.key -aes256 -passout pass:secret -out locked.key
# An authority of our own, a leaf it signed, and a leaf whose validity has ended.
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 400 -subj '/CN=Test Authority' \
    -keyout ca.key -out ca.pem
quiet openssl req -newkey rsa:2048 -nodes -subj /CN=leaf.example -keyout leaf.key -out leaf.csr
quiet openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 400 \
    -out leaf.pem
cat leaf.pem ca.pem >chain.pem
cat leaf.pem self.pem >wrong-chain.pem
cat self.key self.pem >with-key.pem
mkdir -p ca-db
: >ca-db/index.txt
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' \
    "$work/ca-db/index.txt" "$work/ca-db" "$work/ca-db/serial" >ca.cnf
echo 01 >ca-db/serial
quiet openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in leaf.csr -notext \
    -startdate 20200101000000Z -enddate 20200601000000Z -out ended.pem
require "the pairs were made" test -s self.pem -a -s soon.pem -a -s weak.pem -a -s locked.key \
    -a -s chain.pem -a -s ended.pem

# ---- Refused: nothing is installed ----
while IFS='|' read -r certificate key why; do
    [ -z "$certificate" ] && continue
    run certificate install "$certificate" "$key"
    check_eq "install $certificate $key: refused" 2 "$status"
    check_match "install $certificate $key: why" "$why" "$err"
    check_match "install $certificate $key: nothing installed" "nothing was installed" "$err"
    check "install $certificate $key: no file left" test ! -e "$ssl/ftpd.key" -a ! -e "$ssl/ftpd.crt"
    check_eq "install $certificate $key: no candidate left" "" "$(ls -A "$ssl" 2>/dev/null)"
done <<'TABLE'
self.pem|leaf.key|the key does not belong to the certificate \(their public keys differ\)
self.pem|locked.key|the key file is not a private key in PEM form that can be read without a passphrase
leaf.pem|leaf.key|its issuer \(CN = Test Authority\) is not in the file, nor an authority this system trusts
wrong-chain.pem|leaf.key|the certificates after it do not lead from it to an authority
ended.pem|leaf.key|it expired on 2020-06-01T00:00:00Z
weak.pem|weak.key|its RSA key has 1024 bits
with-key.pem|self.key|the certificate file holds a private key
self.key|self.key|the certificate file holds no certificate in PEM form
TABLE
check_no_match "a key is never shown" "PRIVATE KEY|MII" "$err"
run certificate install self.pem self.key --name 'bad name'
check_eq "a name that is no DNS name" 2 "$status"

# ---- Installed, with warnings ----
run certificate install self.pem self.key --name ftp.example --dry-run
check_eq "dry run" 0 "$status"
check_match "dry run: says so" "^would install \(--dry-run\): CN = ftp.example" "$out"
check "dry run: nothing installed" test ! -e "$ssl/ftpd.crt"
# An old key file readable by everyone: the new one is root's and 0600 all the same.
mkdir -p "$ssl"
printf 'old\n' >"$ssl/ftpd.key"
chmod 0644 "$ssl/ftpd.key"
run certificate install self.pem self.key --name host.lan.example
check_eq "install" 0 "$status"
check_match "install: what" "^installed: CN = ftp.example, valid until [0-9-]+T[0-9:]+Z, SHA-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}$" "$out"
check_eq "the key: root's, 0600" "0 0 600" "$(stat -c '%u %g %a' "$ssl/ftpd.key")"
check_eq "the certificate: root's, 0644" "0 0 644" "$(stat -c '%u %g %a' "$ssl/ftpd.crt")"
check_same_file "the key as given" self.key "$ssl/ftpd.key"
check_same_file "the certificate as given" self.pem "$ssl/ftpd.crt"
check_no_match "a wildcard covers the name" "does not name" "$err"
run certificate install self.pem self.key --name other.example
check_match "a name not covered: warned" "warning: it does not name other.example \(it names DNS:ftp.example, DNS:\*.lan.example\)" "$err"
run certificate install chain.pem leaf.key --name leaf.example
check_eq "a chain to an authority of our own" 0 "$status"
check_match "warned" "warning: its chain ends in an authority this system does not trust" "$err"
run --json certificate show
check_eq "show --json" '[2,false,"CN = leaf.example","CN = Test Authority"]' \
    "$(jq -c '[."chain-length", ."self-signed", .subject, .issuer]' <<<"$out")"
run certificate install soon.pem soon.key --name soon.example
check_eq "a certificate about to end" 0 "$status"
check_match "warned" "warning: it expires on [0-9-]+T[0-9:]+Z, in (9|10) days" "$err"
run certificate show
check_match "show: the end, with the days left" "^not-after +[0-9-]+T[0-9:]+Z \((9|10) days left\)$" "$out"
check_match "show: warned" "warning: it expires on" "$err"
chmod 0644 "$ssl/ftpd.key"
run certificate show
check_match "show: a key others may read" "the key file .* may be read or changed by others than root \(mode 644\)" "$err"

# ---- Generated ----
run certificate generate --name box.example --days 90
check_eq "generate" 0 "$status"
check_match "generate: what" "^generated: CN = box.example \(self-signed\), valid until" "$out"
check_eq "generated key: root's, 0600" "0 0 600" "$(stat -c '%u %g %a' "$ssl/ftpd.key")"
run --json certificate show
check_eq "the generated certificate" '["DNS:box.example",true,true]' \
    "$(jq -c '[.names[0], ."self-signed", (."days-left" | . == 89 or . == 90)]' <<<"$out")"
check_eq "the generated pair matches" \
    "$(openssl x509 -in "$ssl/ftpd.crt" -noout -pubkey)" "$(openssl pkey -in "$ssl/ftpd.key" -pubout)"
run certificate generate --name 192.0.2.5
check_match "an address is named as one" "IP Address:192.0.2.5" "$("$cli" --root "$root" certificate show)"
run certificate generate --days 0
check_eq "generate --days 0" 2 "$status"
run certificate generate --name 'a/b'
check_eq "generate --name a/b" 2 "$status"
check_eq "no candidate directory left" "ftpd.crt ftpd.key" "$(ls -A "$ssl" | tr '\n' ' ' | sed 's/ $//')"

rm -f "$ssl/ftpd.crt"
run certificate show
check_eq "show without a certificate" 1 "$status"
check_match "says what makes one" "the first start serving FTP over TLS makes a self-signed one" "$err"

summary
