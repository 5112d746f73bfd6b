#!/usr/bin/env bash
# Sets up, builds and synthesizes one stage (dev unless STAGE says otherwise) into cdk.out/,
# the way `cdk synth -c stage=STAGE` starts the program. Account, region and the encrypted
# SendGrid password default to sample values; set CDK_DEFAULT_ACCOUNT, CDK_DEFAULT_REGION and
# SENDGRID_PW to use real ones.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# Through the toolkit's own app command, which builds build/aws-quenzel-ziru when it is stale.
stage=${STAGE:-dev}
CDK_CONTEXT_JSON=$(node scripts/toolkit-context.js "$stage") \
CDK_OUTDIR=${CDK_OUTDIR:-cdk.out} \
CDK_DEFAULT_ACCOUNT=${CDK_DEFAULT_ACCOUNT-123456789012} \
CDK_DEFAULT_REGION=${CDK_DEFAULT_REGION-eu-west-1} \
SENDGRID_PW=${SENDGRID_PW:-SAMPLE-ONLY-not-a-KMS-ciphertext} \
  scripts/app.sh </dev/null

echo "synthesized stage $stage into ${CDK_OUTDIR:-cdk.out}/" >&2
