#!/usr/bin/env bash
# Checks the reference distribution server (deploy/nginx) end to end: starts
# it through deploy/nginx/serve with a CA made for this run, asks it over
# verified HTTPS with curl, and compares what comes back with the package
# files. Ends with "N passed, N failed" and a non-zero status on any failure.
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}
not() { ! "$@"; }
# check MESSAGE COMMAND...: passes when the command succeeds, else fails
# with the message.
check() {
  local message="$1"
  shift
  if "$@"; then pass; else fail "$message"; fi
}

# Starts serve in the background as the given user (empty: ourselves) and
# waits until nginx answers TLS on the port. Returns non-zero, showing the
# server's log, when it does not come up.
start_server() {
  local as_user="$1" serve="$2" port="$3" dir="$4" log="$4/serve.log"
  local command=("$serve" --port "$port" --cert "$dir/server.pem" --key "$dir/server-key.pem"
    --packages "$dir/packages" --prefix "$dir/prefix")
  if [ -n "$as_user" ]; then
    runuser -u "$as_user" -- "${command[@]}" >"$log" 2>&1 &
  else
    "${command[@]}" >"$log" 2>&1 &
  fi
  server_pid=$!
  for _ in $(seq 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$log"
      return 1
    fi
    curl -s -o /dev/null --cacert "$dir/ca.pem" "https://localhost:$port/" && return 0
    sleep 0.1
  done
  cat "$log"
  return 1
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

# Fixture: a fresh CA and server certificate, two packages, the signature and
# release index (with its signature) of one, and files just outside the packages folder that a path escaping it
# would reach.
"$repo/scripts/make-demo-ca" "$work/srv"
mkdir -p "$work/srv/packages"
head -c 300000 /dev/urandom >"$work/srv/packages/dk-linux.zip"
head -c 4096 /dev/urandom >"$work/srv/packages/t2-linux.zip"
printf 'untrusted comment: signature\nRUQ\ntrusted comment: timestamp:1\nAA==\n' \
  >"$work/srv/packages/dk-linux.zip.minisig"
for i in $(seq 2000); do echo "member file-$i 8 $i $i 100 300 $(printf '%064d' "$i") 0"; done \
  >"$work/srv/packages/dk-linux.zip.index"
printf 'untrusted comment: signature\nRUQ\ntrusted comment: timestamp:2\nAA==\n' \
  >"$work/srv/packages/dk-linux.zip.index.minisig"
echo "outside the packages folder" >"$work/srv/evil-linux.zip"
echo "outside the packages folder" >"$work/srv/evil-linux.zip.index"
echo "outside the packages folder" >"$work/srv/evil-linux.zip.minisig"
echo "outside the packages folder" >"$work/srv/packages/evil.zip"

port="$("$repo/scripts/free-port")"
if ! start_server "" "$repo/deploy/nginx/serve" "$port" "$work/srv"; then
  echo "server did not start"
  echo "0 passed, 1 failed"
  exit 1
fi

# Requests and what they must give: status, and for 200 the file and its
# type. Host is localhost or 127.0.0.1, both covered by the server
# certificate. A signature follows the package's rules.
cases=(
  "200|localhost|/installer?mode=dk&op_system=linux|dk-linux.zip|application/zip"
  "200|127.0.0.1|/installer?mode=dk&op_system=linux|dk-linux.zip|application/zip"
  "200|localhost|/installer?mode=t2&op_system=linux|t2-linux.zip|application/zip"
  "200|localhost|/installer?op_system=linux&mode=dk|dk-linux.zip|application/zip"
  "200|localhost|/installer?mode=dk&op_system=linux&channel=beta|dk-linux.zip|application/zip"
  "404|localhost|/installer?mode=xx&op_system=linux|"
  "404|localhost|/installer?mode=dk&op_system=windows|"
  "404|localhost|/installer?mode=DK&op_system=LINUX|"
  "404|localhost|/installer?mode=dk|"
  "404|localhost|/installer?op_system=linux|"
  "404|localhost|/installer?mode=&op_system=linux|"
  "404|localhost|/installer?mode=dk&op_system=|"
  "404|localhost|/installer|"
  "404|localhost|/installer?mode=dk&op_system=../../etc|"
  "404|localhost|/installer?mode=../evil&op_system=linux|"
  "404|localhost|/installer?mode=..%2Fevil&op_system=linux|"
  "404|localhost|/installer?mode=dk&op_system=linux%2F..%2F..%2Fevil|"
  "404|localhost|/installer?mode=evil&op_system=%00|"
  "404|localhost|/installer?mode=evil.zip%00&op_system=x|"
  "404|localhost|/installer/?mode=dk&op_system=linux|"
  "404|localhost|/installerx?mode=dk&op_system=linux|"
  "404|localhost|/dk-linux.zip|"
  "404|localhost|/packages/dk-linux.zip|"
  "404|localhost|/|"
  "200|localhost|/installer.minisig?mode=dk&op_system=linux|dk-linux.zip.minisig|text/plain"
  "200|localhost|/installer.minisig?op_system=linux&mode=dk|dk-linux.zip.minisig|text/plain"
  "404|localhost|/installer.minisig?mode=t2&op_system=linux|"
  "404|localhost|/installer.minisig?mode=dk|"
  "404|localhost|/installer.minisig|"
  "404|localhost|/installer.minisig?mode=../evil&op_system=linux|"
  "404|localhost|/installer.minisig?mode=..%2Fevil&op_system=linux|"
  "404|localhost|/installer.minisig/?mode=dk&op_system=linux|"
  "404|localhost|/dk-linux.zip.minisig|"
  "200|localhost|/installer.index?mode=dk&op_system=linux|dk-linux.zip.index|text/plain"
  "200|127.0.0.1|/installer.index?op_system=linux&mode=dk|dk-linux.zip.index|text/plain"
  "404|localhost|/installer.index?mode=t2&op_system=linux|"
  "404|localhost|/installer.index?mode=dk|"
  "404|localhost|/installer.index|"
  "404|localhost|/installer.index?mode=../evil&op_system=linux|"
  "404|localhost|/installer.index?mode=..%2Fevil&op_system=linux|"
  "404|localhost|/installer.index/?mode=dk&op_system=linux|"
  "404|localhost|/dk-linux.zip.index|"
  "200|localhost|/installer.index.minisig?mode=dk&op_system=linux|dk-linux.zip.index.minisig|text/plain"
  "404|localhost|/installer.index.minisig?mode=t2&op_system=linux|"
  "404|localhost|/installer.index.minisig?mode=../evil&op_system=linux|"
  "404|localhost|/dk-linux.zip.index.minisig|"
)

for case in "${cases[@]}"; do
  IFS='|' read -r want host target file want_type <<<"$case"
  url="https://$host:$port$target"
  rm -f "$work/headers" "$work/body"
  # --path-as-is keeps curl from tidying "../" before it reaches the server.
  got="$(curl -s --path-as-is --cacert "$work/srv/ca.pem" -D "$work/headers" -o "$work/body" \
    -w '%{http_code}' "$url" || echo "curl-error-$?")"
  if [ "$got" != "$want" ]; then
    fail "$target via $host: status $got, want $want"
    continue
  fi
  if [ -z "$file" ]; then
    pass
    continue
  fi
  package="$work/srv/packages/$file"
  type="$(tr -d '\r' <"$work/headers" | sed -n 's/^[Cc]ontent-[Tt]ype: *//p')"
  length="$(tr -d '\r' <"$work/headers" | sed -n 's/^[Cc]ontent-[Ll]ength: *//p')"
  cache="$(tr -d '\r' <"$work/headers" | sed -n 's/^[Cc]ache-[Cc]ontrol: *//p')"
  if [ "$type" != "$want_type" ]; then
    fail "$target: Content-Type '$type'"
  elif [ "$length" != "$(stat -c %s "$package")" ]; then
    fail "$target: Content-Length '$length', file has $(stat -c %s "$package") bytes"
  elif ! cmp -s "$work/body" "$package"; then
    fail "$target: body differs from $file"
  elif [ "$cache" != "no-cache" ]; then
    fail "$target: Cache-Control '$cache'"
  else
    pass
  fi
done

# A download that ended early is resumed with a range from the bytes held and If-Range with the
# package's ETag: the server answers the rest while the package is unchanged, the whole otherwise.
package="$work/srv/packages/dk-linux.zip"
size="$(stat -c %s "$package")"
url="https://localhost:$port/installer?mode=dk&op_system=linux"
etag="$(curl -s --cacert "$work/srv/ca.pem" -o /dev/null -D - "$url" | tr -d '\r' |
  sed -n 's/^[Ee][Tt]ag: *//p')"
strong=no
[ -z "$etag" ] || [ "${etag#W/}" != "$etag" ] || strong=yes
check "no strong ETag: '$etag'" [ "$strong" = yes ]
from=100000
got="$(curl -s --cacert "$work/srv/ca.pem" -D "$work/headers" -o "$work/body" -w '%{http_code}' \
  -H "Range: bytes=$from-" -H "If-Range: $etag" "$url")"
range="$(tr -d '\r' <"$work/headers" | sed -n 's/^[Cc]ontent-[Rr]ange: *//p')"
check "resumed: status $got, want 206" [ "$got" = 206 ]
check "resumed: Content-Range '$range'" [ "$range" = "bytes $from-$((size - 1))/$size" ]
check "resumed: not the rest of the package" cmp -s "$work/body" <(tail -c +$((from + 1)) "$package")
got="$(curl -s --cacert "$work/srv/ca.pem" -o "$work/body" -w '%{http_code}' \
  -H "Range: bytes=$from-" -H 'If-Range: "another-package"' "$url")"
check "changed package: status $got, want 200" [ "$got" = 200 ]
check "changed package: not the whole package" cmp -s "$work/body" "$package"

# An update asks for many ranges of the package in one request, and gets them all in one
# multipart answer, each part the package's bytes at its Content-Range.
ranges="0-99,1000-1099,150000-150999,$((size - 10))-$((size - 1))"
got="$(curl -s --cacert "$work/srv/ca.pem" -D "$work/headers" -o "$work/body" -w '%{http_code}' \
  -H "Range: bytes=$ranges" "$url")"
type="$(tr -d '\r' <"$work/headers" | sed -n 's/^[Cc]ontent-[Tt]ype: *//p')"
check "ranges: status $got, want 206" [ "$got" = 206 ]
check "ranges: Content-Type '$type'" [ "${type%%;*}" = multipart/byteranges ]
check "ranges: parts that are not the package's bytes at their ranges" python3 - "$work/body" \
  "$package" "${type#*boundary=}" "$ranges" "$size" <<'PY'
import sys
body, package, boundary, ranges, size = sys.argv[1:]
body, package = open(body, "rb").read(), open(package, "rb").read()
parts = body.split(b"--" + boundary.encode())[1:-1]
wanted = [tuple(map(int, r.split("-"))) for r in ranges.split(",")]
assert len(parts) == len(wanted), len(parts)
for part, (first, last) in zip(parts, wanted):
    head, data = part.split(b"\r\n\r\n", 1)
    assert f"Content-Range: bytes {first}-{last}/{size}".encode() in head, head
    assert data[:-2] == package[first:last + 1]
PY

# The index goes compressed to a client that asks for it so, and is the same text once inflated.
index_url="https://localhost:$port/installer.index?mode=dk&op_system=linux"
encoding="$(curl -s --cacert "$work/srv/ca.pem" --compressed -o "$work/body" -D - "$index_url" |
  tr -d '\r' | sed -n 's/^[Cc]ontent-[Ee]ncoding: *//p')"
check "index: Content-Encoding '$encoding', want gzip" [ "$encoding" = gzip ]
check "index: inflated, not the index" cmp -s "$work/body" "$work/srv/packages/dk-linux.zip.index"

# Only GET (and HEAD) may fetch a package, its index or their signatures.
for target in installer installer.minisig installer.index installer.index.minisig; do
  got="$(curl -s --cacert "$work/srv/ca.pem" -o /dev/null -w '%{http_code}' -X POST \
    "https://localhost:$port/$target?mode=dk&op_system=linux")"
  check "POST to /$target gave status $got, want 403" [ "$got" = "403" ]
done

# Everything nginx writes stays in the prefix.
check "no access log in the prefix" [ -s "$work/srv/prefix/logs/access.log" ]
check "no pid file in the prefix" [ -s "$work/srv/prefix/nginx.pid" ]

stop_server
check "pid file left after stopping" [ ! -e "$work/srv/prefix/nginx.pid" ]

# The same setup must also run for an ordinary user, who gets no "user"
# directive. Only a root run can switch to one; the user needs its own copy
# of the server files, since the key is private to root.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null; then
  chmod 755 "$work"
  mkdir "$work/plain"
  cp -r "$repo/deploy/nginx" "$work/plain/nginx"
  cp -r "$work/srv/packages" "$work/srv/ca.pem" "$work/srv/server.pem" \
    "$work/srv/server-key.pem" "$work/plain/"
  chown -R nobody "$work/plain"
  port="$("$repo/scripts/free-port")"
  if start_server nobody "$work/plain/nginx/serve" "$port" "$work/plain"; then
    got="$(curl -s --cacert "$work/plain/ca.pem" -o "$work/body" -w '%{http_code}' \
      "https://localhost:$port/installer?mode=dk&op_system=linux")"
    if [ "$got" = "200" ] && cmp -s "$work/body" "$work/plain/packages/dk-linux.zip"; then
      pass
    else
      fail "as nobody: status $got or a different body"
    fi
    check "as nobody: config has a user directive" \
      not grep -q '^user ' "$work/plain/prefix/conf/nginx.conf"
    stop_server
  else
    fail "server did not start as nobody"
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
