'use strict';
// Custom::LogRetention: creates a log group if needed and sets (or removes) its
// retention policy, then reports the outcome to CloudFormation.
// Runs on Lambda nodejs22.x / nodejs24.x with the runtime's bundled AWS SDK v3.

const http = require('http');
const https = require('https');

// Errors worth trying again: CloudWatch Logs is rate limited per account and
// rejects concurrent changes to the same group with OperationAbortedException.
const RETRYABLE_ERRORS = new Set(['ThrottlingException', 'OperationAbortedException']);
const DEFAULT_MAX_RETRIES = 5;
const OWN_LOG_GROUP_RETENTION_DAYS = 1;

// Full-jitter backoff parameters. Exposed so tests can shrink the base delay.
const retryTiming = { baseMs: 100, capMs: 10000, random: Math.random };

function backoffDelay(retryCount) {
  const ceiling = Math.min(retryTiming.capMs, retryTiming.baseMs * 2 ** retryCount);
  return retryTiming.random() * ceiling;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let sdk;
function loadSdk() {
  // Loaded lazily so that even a broken SDK install still gets a FAILED answer.
  if (!sdk) sdk = require('@aws-sdk/client-cloudwatch-logs');
  return sdk;
}

function makeClient(region) {
  const { CloudWatchLogsClient } = loadSdk();
  // maxAttempts: 1 turns off the SDK's own retries. We retry throttling
  // ourselves with a bounded count; letting the SDK retry as well would
  // multiply the attempts and make the limit from SdkRetry meaningless.
  const config = { maxAttempts: 1 };
  if (region) config.region = region; // otherwise the function's own region
  return new CloudWatchLogsClient(config);
}

async function withRetries(maxRetries, call) {
  for (let retries = 0; ; retries++) {
    try {
      return await call();
    } catch (err) {
      if (!err || !RETRYABLE_ERRORS.has(err.name)) throw err;
      if (retries >= maxRetries) throw new Error('Out of attempts to change log group');
      await sleep(backoffDelay(retries));
    }
  }
}

async function createLogGroupIfMissing(client, logGroupName, maxRetries) {
  const { CreateLogGroupCommand } = loadSdk();
  try {
    await withRetries(maxRetries, () => client.send(new CreateLogGroupCommand({ logGroupName })));
  } catch (err) {
    if (!err || err.name !== 'ResourceAlreadyExistsException') throw err;
  }
}

async function applyRetention(client, logGroupName, retentionInDays, maxRetries) {
  const { PutRetentionPolicyCommand, DeleteRetentionPolicyCommand } = loadSdk();
  const command = retentionInDays
    ? new PutRetentionPolicyCommand({ logGroupName, retentionInDays })
    : new DeleteRetentionPolicyCommand({ logGroupName });
  await withRetries(maxRetries, () => client.send(command));
}

async function deleteLogGroup(client, logGroupName, maxRetries) {
  const { DeleteLogGroupCommand } = loadSdk();
  try {
    await withRetries(maxRetries, () => client.send(new DeleteLogGroupCommand({ logGroupName })));
  } catch (err) {
    if (!err || err.name !== 'ResourceNotFoundException') throw err;
  }
}

function parseMaxRetries(sdkRetry) {
  const value = parseInt(sdkRetry && sdkRetry.maxRetries, 10);
  if (Number.isNaN(value)) return DEFAULT_MAX_RETRIES;
  return Math.max(0, value);
}

function requireName(name) {
  if (typeof name !== 'string' || name === '') throw new Error('LogGroupName is required');
  return name;
}

async function processEvent(event, context) {
  const props = event.ResourceProperties || {};
  const logGroupName = props.LogGroupName;
  const maxRetries = parseMaxRetries(props.SdkRetry);
  const client = () => makeClient(props.LogGroupRegion);

  switch (event.RequestType) {
    case 'Create':
    case 'Update': {
      const target = client();
      await createLogGroupIfMissing(target, requireName(logGroupName), maxRetries);
      // NaN (absent or not a number) and 0 both mean "never expire".
      await applyRetention(target, logGroupName, parseInt(props.RetentionInDays, 10), maxRetries);

      if (event.RequestType === 'Create') {
        // Keep this function's own logs short-lived as well.
        if (!context.functionName) throw new Error('Function name missing from the Lambda context');
        const ownGroup = `/aws/lambda/${context.functionName}`;
        const own = makeClient();
        await createLogGroupIfMissing(own, ownGroup, maxRetries);
        await applyRetention(own, ownGroup, OWN_LOG_GROUP_RETENTION_DAYS, maxRetries);
      }
      return;
    }
    case 'Delete':
      if (props.RemovalPolicy === 'destroy') {
        await deleteLogGroup(client(), requireName(logGroupName), maxRetries);
      }
      return;
    default:
      throw new Error(`Unsupported request type: ${event.RequestType}`);
  }
}

// The ResponseURL is a presigned S3 URL; its query string is a credential.
function redactUrl(value) {
  try {
    const url = new URL(value);
    return `${url.origin}${url.pathname}${url.search ? '?[redacted]' : ''}`;
  } catch (_) {
    return '[unparseable]';
  }
}

function describeEvent(event) {
  const safe = { ...event, ResponseURL: redactUrl(event && event.ResponseURL) };
  try {
    return JSON.stringify(safe);
  } catch (_) {
    // Fall back to the plain string fields when some property can't be serialised.
    const strings = Object.entries(safe).filter(([, v]) => typeof v === 'string');
    return JSON.stringify(Object.fromEntries(strings));
  }
}

function errorMessage(err) {
  if (err && typeof err.message === 'string' && err.message) return err.message;
  try {
    return String(err);
  } catch (_) {
    return 'Unknown error';
  }
}

function buildResponse(event, status, reason, logGroupName) {
  return JSON.stringify({
    Status: status,
    Reason: reason,
    PhysicalResourceId: logGroupName || event.PhysicalResourceId || event.LogicalResourceId,
    StackId: event.StackId,
    RequestId: event.RequestId,
    LogicalResourceId: event.LogicalResourceId,
    Data: { LogGroupName: logGroupName },
  });
}

// Last resort when the normal response cannot be serialised: only plain
// strings taken from the event, so this cannot throw.
function minimalFailure(event, reason) {
  const str = (v) => (typeof v === 'string' ? v : '');
  const e = event || {};
  return JSON.stringify({
    Status: 'FAILED',
    Reason: str(reason) || 'Unknown error',
    PhysicalResourceId: str(e.PhysicalResourceId) || str(e.LogicalResourceId) || 'log-retention',
    StackId: str(e.StackId),
    RequestId: str(e.RequestId),
    LogicalResourceId: str(e.LogicalResourceId),
  });
}

function putResponse(responseUrl, body) {
  return new Promise((resolve, reject) => {
    const url = new URL(responseUrl);
    // CloudFormation always hands out https URLs. Plain http is accepted only
    // for loopback addresses, which is what local tests use.
    const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
    let transport;
    if (url.protocol === 'https:') transport = https;
    else if (url.protocol === 'http:' && loopback) transport = http;
    else throw new Error(`Refusing to send the response to a ${url.protocol} URL`);

    const req = transport.request(url, {
      method: 'PUT',
      // Presigned S3 URLs are signed without a content type, so send an empty one.
      headers: { 'content-type': '', 'content-length': Buffer.byteLength(body) },
      timeout: 30000,
    }, (res) => {
      res.resume();
      res.on('end', () => {
        if (res.statusCode >= 200 && res.statusCode < 300) resolve();
        else reject(new Error(`Response upload answered HTTP ${res.statusCode}`));
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('Response upload timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

exports.handler = async (event, context) => {
  let body;
  try {
    console.log('Event:', describeEvent(event));
    await processEvent(event, context || {});
    body = buildResponse(event, 'SUCCESS', 'OK', event.ResourceProperties.LogGroupName);
  } catch (err) {
    console.error('Request failed:', err);
    const reason = errorMessage(err);
    try {
      const props = (event && event.ResourceProperties) || {};
      body = buildResponse(event, 'FAILED', reason, props.LogGroupName);
    } catch (buildErr) {
      console.error('Could not build the response:', buildErr);
      body = minimalFailure(event, reason);
    }
  }
  console.log('Response:', body);
  // If the upload itself fails, rejecting lets Lambda retry the (asynchronous)
  // invocation; every step above is safe to repeat.
  await putResponse(event.ResponseURL, body);
};

exports.retryTiming = retryTiming;
exports.backoffDelay = backoffDelay;
