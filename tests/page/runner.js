// Runs the page suite with one browser for the whole run: it starts headless
// Chromium once, hands its address to every test file (PAGE_BROWSER_WS) and
// runs the files under node's test runner, a few at a time.
//
//   node tests/page/runner.js FILE...
'use strict';
const os = require('node:os');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');
const { launchOptions } = require('./harness');

// Only a hang reaches this: the whole suite takes well under a minute.
const RUN_LIMIT_MS = 15 * 60 * 1000;

async function main() {
  const files = process.argv.slice(2);
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const concurrency = Math.max(2, Math.min(4, cores));
  const server = await chromium.launchServer(launchOptions());
  let child = null;
  const stop = (signal) => { if (child) child.kill(signal); };
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));
  const limit = setTimeout(() => {
    console.error(`page suite: still running after ${RUN_LIMIT_MS / 60000} minutes, stopped`);
    stop('SIGKILL');
  }, RUN_LIMIT_MS);
  try {
    child = spawn(process.execPath, ['--test', `--test-concurrency=${concurrency}`, ...files], {
      stdio: 'inherit',
      env: Object.assign({}, process.env, { PAGE_BROWSER_WS: server.wsEndpoint() }),
    });
    const code = await new Promise((resolve) => {
      child.on('exit', (c, signal) => resolve(c === null ? (signal ? 1 : 0) : c));
      child.on('error', () => resolve(1));
    });
    return code;
  } finally {
    clearTimeout(limit);
    await server.close();
  }
}

main().then((code) => process.exit(code), (e) => {
  console.error('page suite:', e && e.stack ? e.stack : e);
  process.exit(1);
});
