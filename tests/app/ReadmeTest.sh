#!/usr/bin/env bash
# Runs the README's curl lines, the shell set-up first and then every line of the route table in
# its order, against a demo installation made as scripts/demo makes it, and fails when one of them
# fails (curl's --fail-with-body makes a refused request fail) or prints nothing it should.
#
#   ReadmeTest.sh SERVER_PROGRAM GENERATOR README
set -euo pipefail
server=$1 generator=$2 readme=$3

work=$(mktemp -d /tmp/ovix-readme.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

umask 077
mkdir -p "$work/demo/cert" "$work/demo/log" "$work/demo/audit"
password=readme-$RANDOM$RANDOM
passphrase=phrase-$RANDOM$RANDOM
printf '%s\n' "$password" > "$work/password"
"$generator" --output "$work/demo/data" --password-file "$work/password" --user demo --quiet \
  --runs 48 --interval 30 --client-samples
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -passout "pass:$passphrase" \
  -keyout "$work/demo/cert/server.key" -out "$work/demo/cert/server.crt" 2>/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/demo/OvixPublicAPI.ini" <<INI
[Certificate]
CertificateFile=$work/demo/cert/server.crt
KeyFile=$work/demo/cert/server.key
IntermediateCertificateFile=
SelfSignedKeyPassword=$passphrase
[Log]
LogFile=$work/demo/log/OvixPublicAPI.log
AuditLogFiles=$work/demo/audit
[Database]
Path=$work/demo/data
[Connection]
Port=$port
RequestsPerSecond=1000
INI
"$server" --headless --config "$work/demo/OvixPublicAPI.ini" --listen-address 127.0.0.1 \
  > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -k -o /dev/null "https://127.0.0.1:$port/" && break
  sleep 0.1
done

# The set-up block (after "Set up a shell once") and the example column of the route table.
python3 - "$readme" > "$work/lines" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
setup = text.split("Set up a shell once", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
for line in setup.splitlines():
    if line.strip():
        print(line)
for row in text.splitlines():
    if row.startswith("| `/"):
        cells = re.split(r"(?<!\\) \| ", row)
        example = cells[1].strip()
        assert example.startswith("`") and example.endswith("`"), row
        print(example[1:-1].replace("\\|", "|"))
PY

cd "$work"
count=0
while IFS= read -r line; do
  # The prompt for the password and the demo's port are the two things a test must fill in.
  case "$line" in
    read\ -rsp*) line="PASSWORD=\$(cat '$work/password')" ;;
    API=*) line="API=https://localhost:$port" ;;
  esac
  count=$((count + 1))
  if ! eval "$line" > "$work/out" 2>&1; then
    echo "README line failed: $line"
    cat "$work/out"
    exit 1
  fi
  if [[ "$line" == TOKEN=* ]] && ! [[ "${TOKEN:-}" =~ ^[0-9A-F]{32}$ ]]; then
    echo "README line gave no token: $line"
    exit 1
  fi
  if [[ "$line" == curl* ]] && [[ "$line" != *" -o "* ]] && [ ! -s "$work/out" ]; then
    echo "README line printed nothing: $line"
    exit 1
  fi
done < "$work/lines"
for picture in image.jpeg last.jpeg images.zip; do
  [ -s "$OUT/$picture" ] || { echo "README example wrote no $picture"; exit 1; }
done
rm -rf "$OUT"
echo "$count README lines ran"
