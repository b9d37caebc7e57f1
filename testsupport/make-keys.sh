#!/bin/sh
# Makes the keys and certificates that the secured tests use, in $1 (made if missing):
#   ca.pem           a CA, and alice/bob.{pem,key} that it signed (CN=alice, CN=bob)
#   expired.{pem,key} signed by the CA, valid only in 2020
#   rogue-ca.pem     another CA, and mallory.{pem,key} that it signed
#   carol.{pem,key}  self-signed, and its SHA-256 fingerprint in carol.sha256 (likewise alice)
#   *.psk            pre-shared keys: alice.psk and bob.psk share theirs, wrong.psk does not
# Nothing here is secret: the tests make their keys anew on every run.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

openssl req -x509 $ec -keyout ca.key -out ca.pem -days 30 -subj "/CN=Test CA" 2>/dev/null
openssl req -x509 $ec -keyout rogue-ca.key -out rogue-ca.pem -days 30 -subj "/CN=Rogue CA" 2>/dev/null
for who in alice bob; do
  openssl req $ec -keyout $who.key -out $who.csr -subj "/CN=$who" 2>/dev/null
  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -out $who.pem 2>/dev/null
done
openssl req $ec -keyout mallory.key -out mallory.csr -subj "/CN=mallory" 2>/dev/null
openssl x509 -req -in mallory.csr -CA rogue-ca.pem -CAkey rogue-ca.key -CAcreateserial -days 30 \
  -out mallory.pem 2>/dev/null
openssl req -x509 $ec -keyout carol.key -out carol.pem -days 30 -subj "/CN=carol" 2>/dev/null

# An expired certificate needs a signing run that takes its dates as given.
mkdir -p expired-ca
: > expired-ca/index.txt
cat > expired-ca/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = expired-ca/index.txt
new_certs_dir = expired-ca
serial = expired-ca/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
echo 01 > expired-ca/serial
openssl req $ec -keyout expired.key -out expired.csr -subj "/CN=expired" 2>/dev/null
openssl ca -batch -config expired-ca/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20200201000000Z -out expired.pem 2>/dev/null

for who in alice bob carol; do
  openssl x509 -in $who.pem -noout -fingerprint -sha256 | sed 's/^.*=//' > $who.sha256
done

key=$(openssl rand -hex 32)
printf 'alice %s\nbob %s\n' "$key" "$key" > alice.psk
printf 'bob %s\nalice %s\n' "$key" "$key" > bob.psk
printf 'alice %s\n' "$(openssl rand -hex 32)" > wrong.psk
chmod 644 *.pem
