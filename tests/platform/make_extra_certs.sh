#!/bin/sh
# Certificates for the https cases beyond the stand-in's four (ca, server,
# wrong-host, self-signed), made in DIR beside them:
#   expired      signed by ca, for the loopback names, valid only in 2020
#   other-root   a second CA, trusted by no one unless a CA file names it
#   inter        an intermediate CA signed by other-root
#   chained      signed by inter, for the loopback names; chained.chain.pem
#                is the leaf followed by inter (what the server sends)
# Usage: make_extra_certs.sh DIR   (DIR holds ca.pem and ca.key already)
set -eu
dir=$1
standin=$(cd "$(dirname "$0")/../../tools/standin/standin" && pwd)
cd "$dir"
names="IP:127.0.0.1, IP:::1, DNS:localhost, DNS:ip6-localhost"
leaf_ext="basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $names"
ca_ext="basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash"
newkey() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null; }

# Whether the ECDSA signature of certificate $1 has both its numbers at the
# curve's full length, which Wine's chain engine needs: the stand-in's check
# (full_signature in tools/standin/standin/tls.py, which says why).
full_signature() {
    python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from tls import full_signature
sys.exit(0 if full_signature(sys.argv[2]) else 1)' "$standin" "$1"
}
# sign OUT COMMAND...: runs the signing COMMAND, which writes certificate
# OUT, again until OUT's signature is full (up to 20 times).
sign() {
    out=$1
    shift
    tries=0
    while :; do
        "$@"
        full_signature "$out" && return 0
        tries=$((tries + 1))
        [ "$tries" -lt 20 ] || return 0
    done
}

# expired: openssl ca is the one that takes explicit dates.
if [ ! -f expired.pem ]; then
    newkey expired
    openssl req -new -key expired.key -subj /CN=localhost -out expired.csr
    mkdir -p ca-db && : > ca-db/index.txt
    printf '%s\n' "$leaf_ext" > expired.ext
    cat > ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
new_certs_dir = ca-db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
serial = ca-db/serial
[any]
commonName = supplied
CNF
    echo 1000 > ca-db/serial
    # The database is emptied before each signing: it takes one subject once.
    sign_expired() {
        : > ca-db/index.txt
        openssl ca -batch -config ca-db/ca.cnf -in expired.csr -out expired.pem -notext \
            -startdate 20200101000000Z -enddate 20200201000000Z -extfile expired.ext 2>/dev/null
    }
    sign expired.pem sign_expired
    rm -f expired.csr expired.ext
fi

if [ ! -f other-root.pem ]; then
    newkey other-root
    printf '%s\n' "$ca_ext" > other-root.ext
    sign other-root.pem openssl req -x509 -key other-root.key -subj "/CN=lmvod test other root" -days 30 \
        -addext "basicConstraints = critical, CA:TRUE" -addext "keyUsage = critical, keyCertSign, cRLSign" \
        -out other-root.pem
    rm -f other-root.ext
fi
if [ ! -f inter.pem ]; then
    newkey inter
    openssl req -new -key inter.key -subj "/CN=lmvod test intermediate" -out inter.csr
    printf '%s\n' "$ca_ext" "authorityKeyIdentifier = keyid:always" > inter.ext
    sign inter.pem openssl x509 -req -in inter.csr -CA other-root.pem -CAkey other-root.key -set_serial 2001 -days 30 \
        -extfile inter.ext -out inter.pem 2>/dev/null
    rm -f inter.csr inter.ext
fi
if [ ! -f chained.pem ]; then
    newkey chained
    openssl req -new -key chained.key -subj /CN=localhost -out chained.csr
    printf '%s\n' "$leaf_ext" "authorityKeyIdentifier = keyid:always" > chained.ext
    sign chained.pem openssl x509 -req -in chained.csr -CA inter.pem -CAkey inter.key -set_serial 3001 -days 30 \
        -extfile chained.ext -out chained.pem 2>/dev/null
    cat chained.pem inter.pem > chained.chain.pem
    rm -f chained.csr chained.ext
fi
# Leaves of the test CA for the name rules (each served for every name):
#   wildcard     DNS *.wild.test
#   partial      DNS f*.wild.test (a wildcard inside a label)
#   cn-only      no subject alternative names; common name localhost
#   cn-ip-san    common name localhost, and the address 127.0.0.1 only
signed_by_ca() {  # name common-name subjectAltName-line-or-empty
    [ -f "$1.pem" ] && return 0
    newkey "$1"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    printf '%s\n' "basicConstraints = critical, CA:FALSE" "keyUsage = critical, digitalSignature" \
        "extendedKeyUsage = serverAuth" "authorityKeyIdentifier = keyid:always" $3 > "$1.ext"
    sign "$1.pem" openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$(od -An -N6 -tu8 /dev/urandom | tr -d ' ')" \
        -days 30 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}
signed_by_ca wildcard wildcard "subjectAltName=DNS:*.wild.test"
signed_by_ca partial partial "subjectAltName=DNS:f*.wild.test"
signed_by_ca cn-only localhost ""
signed_by_ca cn-ip-san localhost "subjectAltName=IP:127.0.0.1"

# A CA file of two certificates: the second root, then the test CA.
cat other-root.pem ca.pem > two-cas.pem
