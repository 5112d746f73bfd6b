'use strict';
// Drives handlers/log-retention through the real AWS SDK client against a fake
// CloudWatch Logs endpoint and a fake CloudFormation response URL, both on
// 127.0.0.1. Needs NODE_PATH=<this dir>/node_modules so that the handler's
// require('@aws-sdk/client-cloudwatch-logs') resolves (see run.sh).

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');

const HANDLER = path.join(__dirname, '..', '..', 'handlers', 'log-retention', 'index.js');
const SECRET = 'SIGNATURE-must-not-be-logged';
const FUNCTION_NAME = 'stack-LogRetentionFn-ABC123';
const OWN_GROUP = `/aws/lambda/${FUNCTION_NAME}`;
const HOME_REGION = 'us-east-1';

let handler;
let logsServer;
let responseServer;
const logCalls = [];
const responses = [];
const scripted = new Map(); // operation -> queue of errors to answer with

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Minimal CloudWatch Logs speaking the awsJson1_1 protocol.
async function onLogsRequest(req, res) {
  const raw = (await readBody(req)).toString('utf8');
  const target = req.headers['x-amz-target'] || '';
  const signedRegion = /Credential=[^/]+\/\d{8}\/([^/]+)\/logs\/aws4_request/.exec(req.headers.authorization || '');
  const wellFormed = req.method === 'POST' && req.url === '/' && target.startsWith('Logs_20140328.')
    && req.headers['content-type'] === 'application/x-amz-json-1.1' && signedRegion !== null;
  const op = target.replace('Logs_20140328.', '');
  logCalls.push({ op, region: signedRegion && signedRegion[1], body: JSON.parse(raw || '{}'), wellFormed });

  const error = (scripted.get(op) || []).shift();
  res.setHeader('content-type', 'application/x-amz-json-1.1');
  if (!wellFormed) {
    res.writeHead(400).end(JSON.stringify({ __type: 'MalformedRequest', message: 'fake endpoint rejected the request' }));
  } else if (error) {
    res.writeHead(400).end(JSON.stringify({ __type: error.name, message: error.message || `${error.name} from fake` }));
  } else {
    res.writeHead(200).end('{}');
  }
}

async function onResponsePut(req, res) {
  const body = await readBody(req);
  responses.push({ method: req.method, url: req.url, headers: req.headers, raw: body.toString('utf8') });
  res.writeHead(200).end();
}

before(async () => {
  logsServer = http.createServer((req, res) => { onLogsRequest(req, res).catch(() => res.destroy()); });
  responseServer = http.createServer((req, res) => { onResponsePut(req, res).catch(() => res.destroy()); });
  const logsPort = await listen(logsServer);
  responseServer.port = await listen(responseServer);

  for (const name of ['AWS_PROFILE', 'AWS_SESSION_TOKEN', 'AWS_DEFAULT_REGION', 'AWS_ENDPOINT_URL',
    'AWS_IGNORE_CONFIGURED_ENDPOINT_URLS']) delete process.env[name];
  Object.assign(process.env, {
    AWS_ACCESS_KEY_ID: 'AKIDEXAMPLE',
    AWS_SECRET_ACCESS_KEY: 'dummy-secret',
    AWS_REGION: HOME_REGION,
    AWS_ENDPOINT_URL_CLOUDWATCH_LOGS: `http://127.0.0.1:${logsPort}`,
    AWS_CONFIG_FILE: path.join(__dirname, 'no-such-aws-config'),
    AWS_SHARED_CREDENTIALS_FILE: path.join(__dirname, 'no-such-aws-credentials'),
    AWS_EC2_METADATA_DISABLED: 'true',
  });

  handler = require(HANDLER);
  handler.retryTiming.baseMs = 1; // keep backoff waits to a few milliseconds
});

after(() => {
  logsServer.close();
  responseServer.close();
});

beforeEach(() => {
  logCalls.length = 0;
  responses.length = 0;
  scripted.clear();
});

function script(op, ...errorNames) {
  scripted.set(op, errorNames.map((e) => (typeof e === 'string' ? { name: e } : e)));
}

const RESPONSE_PATH = `/cfn-response/arn%3Aaws%3Acloudformation/req-1?X-Amz-Expires=7200&X-Amz-Signature=${SECRET}`;

function makeEvent(requestType, props, extra = {}) {
  return {
    RequestType: requestType,
    ServiceToken: 'arn:aws:lambda:us-east-1:111111111111:function:' + FUNCTION_NAME,
    ResponseURL: `http://127.0.0.1:${responseServer.port}${RESPONSE_PATH}`,
    StackId: 'arn:aws:cloudformation:us-east-1:111111111111:stack/demo/1234',
    RequestId: 'req-1',
    LogicalResourceId: 'AppLogRetention',
    ResourceType: 'Custom::LogRetention',
    ResourceProperties: props === undefined ? undefined : { ServiceToken: 'token', ...props },
    ...extra,
  };
}

// Runs the handler once and checks what must hold for every invocation:
// exactly one well-formed PUT to the response URL and no leaked signature.
async function invoke(event) {
  const logged = [];
  const saved = { log: console.log, error: console.error };
  console.log = console.error = (...args) => logged.push(args.map((a) => (a instanceof Error ? a.stack : String(a))).join(' '));
  try {
    await handler.handler(event, { functionName: FUNCTION_NAME, logStreamName: 'stream' });
  } finally {
    Object.assign(console, saved);
  }

  assert.equal(responses.length, 1, 'exactly one response is sent to CloudFormation');
  const [put] = responses;
  assert.equal(put.method, 'PUT');
  assert.equal(put.url, RESPONSE_PATH);
  assert.equal(put.headers['content-type'], '');
  assert.equal(Number(put.headers['content-length']), Buffer.byteLength(put.raw));
  assert.ok(logCalls.every((c) => c.wellFormed), 'every SDK request reached the fake in the JSON protocol');
  const allLogs = logged.join('\n');
  assert.ok(allLogs.includes('/cfn-response/'), 'the event is logged');
  assert.ok(!allLogs.includes(SECRET), 'the presigned signature is never logged');

  return { response: JSON.parse(put.raw), calls: logCalls.map(({ op, region, body }) => [op, region, body]) };
}

const create = (name, region = HOME_REGION) => ['CreateLogGroup', region, { logGroupName: name }];
const put = (name, days, region = HOME_REGION) => ['PutRetentionPolicy', region, { logGroupName: name, retentionInDays: days }];
const unset = (name, region = HOME_REGION) => ['DeleteRetentionPolicy', region, { logGroupName: name }];
const destroy = (name, region = HOME_REGION) => ['DeleteLogGroup', region, { logGroupName: name }];
const OWN_CALLS = [create(OWN_GROUP), put(OWN_GROUP, 1)];

test('Create answers SUCCESS with every key CloudFormation expects', async () => {
  const event = makeEvent('Create', { LogGroupName: '/app/api', LogGroupRegion: 'eu-west-1', RetentionInDays: '30' });
  const { response, calls } = await invoke(event);

  assert.deepEqual(calls, [create('/app/api', 'eu-west-1'), put('/app/api', 30, 'eu-west-1'), ...OWN_CALLS]);
  assert.deepEqual(response, {
    Status: 'SUCCESS',
    Reason: 'OK',
    PhysicalResourceId: '/app/api',
    StackId: event.StackId,
    RequestId: event.RequestId,
    LogicalResourceId: event.LogicalResourceId,
    Data: { LogGroupName: '/app/api' },
  });
});

const CREATE_UPDATE_CASES = [
  {
    name: 'Create without LogGroupRegion uses the function region',
    event: ['Create', { LogGroupName: 'g', RetentionInDays: '7' }],
    calls: [create('g'), put('g', 7), ...OWN_CALLS],
  },
  {
    name: 'an already existing group counts as created',
    event: ['Create', { LogGroupName: 'g', RetentionInDays: '14' }],
    errors: { CreateLogGroup: ['ResourceAlreadyExistsException'] },
    calls: [create('g'), put('g', 14), ...OWN_CALLS],
  },
  {
    name: 'absent RetentionInDays removes the retention policy',
    event: ['Create', { LogGroupName: 'g' }],
    calls: [create('g'), unset('g'), ...OWN_CALLS],
  },
  {
    name: 'RetentionInDays "0" removes the retention policy',
    event: ['Update', { LogGroupName: 'g', RetentionInDays: '0', LogGroupRegion: 'ap-south-1' }],
    calls: [create('g', 'ap-south-1'), unset('g', 'ap-south-1')],
  },
  {
    name: 'Update changes only the target group, never the own group',
    event: ['Update', { LogGroupName: 'g', RetentionInDays: '365' }, { PhysicalResourceId: 'g' }],
    calls: [create('g'), put('g', 365)],
  },
];

for (const c of CREATE_UPDATE_CASES) {
  test(c.name, async () => {
    for (const [op, errs] of Object.entries(c.errors || {})) script(op, ...errs);
    const { response, calls } = await invoke(makeEvent(...c.event));
    assert.deepEqual(calls, c.calls);
    assert.equal(response.Status, 'SUCCESS', response.Reason);
    assert.equal(response.PhysicalResourceId, 'g');
  });
}

const DELETE_CASES = [
  { name: 'Delete with RemovalPolicy destroy deletes the group', props: { RemovalPolicy: 'destroy' }, calls: [destroy('g', 'eu-central-1')] },
  { name: 'Delete of an already missing group succeeds', props: { RemovalPolicy: 'destroy' }, errors: ['ResourceNotFoundException'], calls: [destroy('g', 'eu-central-1')] },
  { name: 'Delete without RemovalPolicy leaves the group', props: {}, calls: [] },
  { name: 'Delete with RemovalPolicy retain leaves the group', props: { RemovalPolicy: 'retain' }, calls: [] },
];

for (const c of DELETE_CASES) {
  test(c.name, async () => {
    script('DeleteLogGroup', ...(c.errors || []));
    const props = { LogGroupName: 'g', LogGroupRegion: 'eu-central-1', RetentionInDays: '30', ...c.props };
    const { response, calls } = await invoke(makeEvent('Delete', props, { PhysicalResourceId: 'g' }));
    assert.deepEqual(calls, c.calls);
    assert.equal(response.Status, 'SUCCESS', response.Reason);
    assert.equal(response.PhysicalResourceId, 'g');
  });
}

test('throttled and aborted calls are repeated until they succeed', async () => {
  script('CreateLogGroup', 'ThrottlingException', 'OperationAbortedException');
  script('PutRetentionPolicy', 'ThrottlingException');
  const { response, calls } = await invoke(makeEvent('Update', { LogGroupName: 'g', RetentionInDays: '3' }));
  assert.equal(response.Status, 'SUCCESS', response.Reason);
  assert.deepEqual(calls, [create('g'), create('g'), create('g'), put('g', 3), put('g', 3)]);
});

for (const [maxRetries, limit] of [[undefined, 5], ['2', 2], ['0', 0]]) {
  test(`throttling past the limit fails after ${limit + 1} attempts (SdkRetry.maxRetries ${maxRetries})`, async () => {
    script('CreateLogGroup', ...Array(limit + 3).fill('ThrottlingException'));
    const props = { LogGroupName: 'g', RetentionInDays: '3' };
    if (maxRetries !== undefined) props.SdkRetry = { maxRetries };
    const { response, calls } = await invoke(makeEvent('Create', props));
    assert.equal(response.Status, 'FAILED');
    assert.equal(response.Reason, 'Out of attempts to change log group');
    assert.deepEqual(calls, Array(limit + 1).fill(create('g')));
  });
}

test('any other error fails at once with its message', async () => {
  const message = 'Größe 13 ist keine gültige Aufbewahrungsdauer'; // multi-byte: content-length must count bytes
  script('PutRetentionPolicy', { name: 'InvalidParameterException', message });
  const event = makeEvent('Create', { LogGroupName: 'g', RetentionInDays: '13' });
  const { response, calls } = await invoke(event);
  assert.deepEqual(calls, [create('g'), put('g', 13)]);
  assert.deepEqual(response, {
    Status: 'FAILED',
    Reason: message,
    PhysicalResourceId: 'g',
    StackId: event.StackId,
    RequestId: event.RequestId,
    LogicalResourceId: event.LogicalResourceId,
    Data: { LogGroupName: 'g' },
  });
});

test('an error thrown inside the SDK client still answers FAILED', async () => {
  const { CloudWatchLogsClient } = require('@aws-sdk/client-cloudwatch-logs');
  CloudWatchLogsClient.prototype.send = () => { throw new TypeError('client exploded'); };
  try {
    const { response, calls } = await invoke(makeEvent('Create', { LogGroupName: 'g' }));
    assert.deepEqual(calls, []);
    assert.equal(response.Status, 'FAILED');
    assert.equal(response.Reason, 'client exploded');
  } finally {
    delete CloudWatchLogsClient.prototype.send;
  }
});

const BROKEN_EVENTS = [
  { name: 'missing ResourceProperties', event: () => makeEvent('Create', undefined), reason: 'LogGroupName is required' },
  {
    name: 'unknown RequestType',
    event: () => makeEvent('Replace', { LogGroupName: 'g' }),
    reason: 'Unsupported request type: Replace',
    physicalId: 'g',
  },
  {
    // The name cannot be serialised, so the normal response cannot be built either.
    name: 'unserialisable LogGroupName',
    event: () => makeEvent('Create', { LogGroupName: { toJSON() { throw new Error('cannot serialise'); } } }),
    reason: 'LogGroupName is required',
  },
];

for (const c of BROKEN_EVENTS) {
  test(`a broken event (${c.name}) still answers FAILED`, async () => {
    const event = c.event();
    const { response, calls } = await invoke(event);
    assert.deepEqual(calls, []);
    assert.equal(response.Status, 'FAILED');
    assert.equal(response.Reason, c.reason);
    assert.equal(response.PhysicalResourceId, c.physicalId || event.LogicalResourceId);
    assert.equal(response.StackId, event.StackId);
    assert.equal(response.RequestId, event.RequestId);
    assert.equal(response.LogicalResourceId, event.LogicalResourceId);
  });
}

test('backoff waits are capped full jitter: up to min(10 s, 100 ms * 2^n)', () => {
  const saved = { ...handler.retryTiming };
  Object.assign(handler.retryTiming, { baseMs: 100, capMs: 10000 });
  try {
    for (const [n, random, expected] of [[0, 1, 100], [1, 1, 200], [6, 1, 6400], [7, 1, 10000], [30, 1, 10000], [3, 0.25, 200], [5, 0, 0]]) {
      handler.retryTiming.random = () => random;
      assert.equal(handler.backoffDelay(n), expected, `n=${n} random=${random}`);
    }
  } finally {
    Object.assign(handler.retryTiming, saved);
  }
});

test('plain http is refused for any host outside the loopback allow-list', async () => {
  const event = makeEvent('Delete', { LogGroupName: 'g' });
  // Still loopback, so a faulty handler would only hit a closed local port.
  event.ResponseURL = `http://127.0.0.2:${responseServer.port}${RESPONSE_PATH}`;
  const saved = { log: console.log, error: console.error };
  console.log = console.error = () => {};
  try {
    await assert.rejects(handler.handler(event, { functionName: FUNCTION_NAME }), /Refusing to send the response to a http: URL/);
  } finally {
    Object.assign(console, saved);
  }
  assert.equal(responses.length, 0);
});
