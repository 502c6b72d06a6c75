#!/bin/sh
# The launcher of the root tests keeps the host out of their reach: removing a file
# outside the scratch directories is refused, through the library and by rm itself, and
# the file stays; the scratch directory named to the launcher can be written.
#   check_sandbox.sh SANDBOX TORVALE_CLI
set -u
sandbox=$1 tv=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the launcher runs tests as they are"
  exit 77
fi
fails=0
check() { # name, expected, actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
scratch=$(mktemp -d /tmp/torvale-sandbox.XXXXXX)
outside=$(mktemp -d /var/tmp/torvale-outside.XXXXXX)
trap 'rm -rf "$scratch" "$outside"' EXIT
echo x >"$outside/file"

out=$("$sandbox" "$scratch" -- "$tv" util rm-temp "$outside/file" 2>&1)
check "the library's removal outside the scratch fails" 1 "$?"
check "and says so" "torvale: file:NN Failed to exec command [/bin/rm -rf $outside/file]" \
  "$(echo "$out" | grep 'Failed to exec' | sed 's/:[0-9]* Failed/:NN Failed/')"
out=$("$sandbox" "$scratch" -- rm -rf "$outside" 2>&1)
check "rm outside the scratch fails" "1" "$?"
check "on a read-only file system" "1" "$(echo "$out" | grep -c 'Read-only file system')"
check "the file stays" "x" "$(cat "$outside/file")"
check "the scratch can be written" "0|y" \
  "$("$sandbox" "$scratch" -- sh -c "echo y >'$scratch/made'"; echo $?)|$(cat "$scratch/made")"
check "and nothing else under /tmp" "refused" \
  "$("$sandbox" "$scratch" -- sh -c "echo y >/tmp/torvale-sandbox-escape.$$" 2>/dev/null && echo written || echo refused)"
rm -f "/tmp/torvale-sandbox-escape.$$"
check "a host user made inside is gone after" "made|gone" \
  "$("$sandbox" "$scratch" -- sh -c "useradd -M tvsandbox$$ && id -u tvsandbox$$ >/dev/null && echo made")|$(id -u "tvsandbox$$" >/dev/null 2>&1 && echo kept || echo gone)"
check "a file made in /etc inside is not on the host" "made|absent" \
  "$("$sandbox" "$scratch" -- sh -c "echo y >/etc/torvale-sandbox.$$ && echo made")|$([ -e "/etc/torvale-sandbox.$$" ] && echo present || echo absent)"
rm -f "/etc/torvale-sandbox.$$"
[ "$fails" -eq 0 ] && echo "sandbox: all checks passed"
exit "$fails"
