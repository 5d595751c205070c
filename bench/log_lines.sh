#!/usr/bin/env bash
# Parsing one bottom-bar answer (400 coloured lines), beside stripping the escapes with one
# regular expression. Runs in Node through Vitest's bench mode.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../ui"
exec npx vitest bench --run bench/logLines.bench.ts
