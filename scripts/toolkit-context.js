// Prints the context JSON that the AWS CDK toolkit hands the program for `cdk synth -c stage=STAGE`:
// cdk.json's "context", the stage, and the entries the toolkit always adds.
'use strict';
const fs = require('fs');
const path = require('path');

const stage = process.argv[2];
if (stage === undefined) {
  console.error('usage: node scripts/toolkit-context.js STAGE');
  process.exit(2);
}
const cdkJson = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'cdk.json'), 'utf8'));
const context = {
  ...(cdkJson.context || {}),
  stage,
  'aws:cdk:enable-path-metadata': true,
  'aws:cdk:enable-asset-metadata': true,
  'aws:cdk:version-reporting': true,
  'aws:cdk:bundling-stacks': ['**'],
  '@aws-cdk/core:failSynthOnValidationErrors': false,
};
process.stdout.write(JSON.stringify(context));
