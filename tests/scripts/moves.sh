#!/usr/bin/env bash
# moves.sh SOURCE_ROOT: the build and run scripts on a small project of their own, in a checkout made for the
# test: a run builds the application alone and starts it; a checkout moved whole, and a build tree moved away
# from its checkout, build again with the command the README gives and run.
set -euo pipefail
source_root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset TAVRIN_CMAKE_ARGS TAVRIN_SANITIZE
export DISPLAY=${DISPLAY:-:0}
failed=0
fail() { echo "FAIL: $*"; failed=1; }

checkout=$work/one/checkout
mkdir -p "$checkout/scripts" "$checkout/.deps"
cp "$source_root"/tests/scripts/fixture/* "$checkout/"
cp "$source_root/scripts/build.sh" "$source_root/scripts/run.sh" "$checkout/scripts/"
# Setting up the machine is not this test's business.
printf '#!/usr/bin/env bash\nexit 0\n' > "$checkout/scripts/setup.sh"
echo "the engine" > "$checkout/.deps/engine.txt"

# Each case: what is done, the command a person then gives, and what the application must print.
expect() {
  local what=$1 shown=$2; shift 2
  local out
  if ! out=$("$@" 2>&1); then
    fail "$what: '$*' failed:"; echo "$out" | tail -n 15
  elif [ "$(echo "$out" | tail -n 1)" != "$shown" ]; then
    fail "$what: the application printed '$(echo "$out" | tail -n 1)', not '$shown'"; echo "$out" | tail -n 15
  else
    echo "ok: $what"
  fi
}

expect "a run from a fresh checkout builds the application alone" "the engine" bash "$checkout/scripts/run.sh"

mv "$work/one" "$work/two"
checkout=$work/two/checkout
expect "a checkout moved whole runs again" "the engine" bash "$checkout/scripts/run.sh"
expect "a checkout moved whole builds again" "the engine" \
  sh -c "cd '$checkout' && bash scripts/build.sh build tavrin >/dev/null && build/src/tavrin"

mkdir -p "$work/elsewhere"
mv "$checkout/build" "$work/elsewhere/tree"
expect "a build tree moved away builds again where it lies" "the engine" \
  sh -c "bash '$checkout/scripts/build.sh' '$work/elsewhere/tree' tavrin >/dev/null && '$work/elsewhere/tree/src/tavrin'"
exit $failed
