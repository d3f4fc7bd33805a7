#!/usr/bin/env bash
# setup_queries.sh CHECKOUT: on a machine that is set up, scripts/setup.sh asks the package database once and
# installs nothing.
set -euo pipefail
root=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
real=$(command -v dpkg-query)
cat >"$fake/dpkg-query" <<EOS
#!/usr/bin/env bash
echo "\$*" >>"$fake/queries"
exec "$real" "\$@"
EOS
for tool in apt-get apt sudo dpkg; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/installs"\nexit 1\n' "$tool" "$fake" >"$fake/$tool"
done
chmod +x "$fake"/*
touch "$fake/queries" "$fake/installs"
PATH="$fake:$PATH" bash "$root/scripts/setup.sh" >"$fake/out" 2>&1 || { cat "$fake/out" "$fake/installs"; exit 1; }
queries=$(wc -l <"$fake/queries")
if [ "$queries" -ne 1 ] || [ -s "$fake/installs" ]; then
  echo "dpkg-query ran $queries times; installs: $(cat "$fake/installs")"
  exit 1
fi
echo "one package query for $(wc -w <"$fake/queries") words"
