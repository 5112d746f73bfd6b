#!/usr/bin/env bash
# Installs the pinned test dependencies from package-lock.json and runs the
# log-retention handler tests. Needs Node.js >= 18 and npm; talks only to the
# npm registry (install) and to servers the tests start on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --loglevel=error
# npm test sets NODE_PATH to this folder's node_modules so the handler can
# require('@aws-sdk/client-cloudwatch-logs') as it does in Lambda.
npm test
