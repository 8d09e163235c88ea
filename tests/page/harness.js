// Test harness for the launcher page: one headless Chromium per test file, one
// fresh browser context per test, the page served from a fake origin with every
// other request blocked, and a host stand-in that records the page's commands
// and runs boot and patch scripts the way the launcher does.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const PAGE_ORIGIN = 'http://launcher.test';
const PAGE_URL = PAGE_ORIGIN + '/';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
  '--no-first-run', '--disable-component-update', '--disable-sync',
];

let builtPage = null;

// The page as the program carries it (fonts and icons inlined). tests/page/run
// builds it once and passes its path in PAGE_HTML; otherwise it is built here.
function pageHtml() {
  if (builtPage !== null) return builtPage;
  let file = process.env.PAGE_HTML;
  if (!file) {
    file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-page-')), 'user-index.html');
    const r = spawnSync(process.execPath, [path.join(REPO, 'scripts', 'build-page.mjs'),
      path.join(REPO, 'frontend', 'user', 'user-index.html'), file], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('page build failed: ' + r.stderr);
  }
  builtPage = fs.readFileSync(file, 'utf8');
  return builtPage;
}

function sourceHtml() {
  return fs.readFileSync(path.join(REPO, 'frontend', 'user', 'user-index.html'), 'utf8');
}

function langCatalog() {
  return JSON.parse(fs.readFileSync(path.join(REPO, 'frontend', 'shared', 'lang.json'), 'utf8'));
}

async function launchBrowser() {
  // Playwright gives every launch a fresh, temporary --user-data-dir.
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// A boot configuration with every key the host writes.
function fullBoot(overrides) {
  const cfg = {
    backgroundDataUrl: '',
    backgroundImageUrl: '',
    changelogFeedData: null,
    changelogFeedUrl: '',
    feedSeen: { changelog: {}, news: {} },
    langCatalog: langCatalog(),
    langCode: 'en',
    logoDataUrl: '',
    mirrorActiveUrl: '',
    mirrorPreferredUrl: '',
    newsFeedData: null,
    newsFeedUrl: '',
    projectTitle: 'Dovrik',
    serverPanel: true,
    showMirrorPicker: true,
    updateMirrors: [
      { name: 'Primary', url: 'https://updates.example.test' },
      { name: 'Mirror 1', url: 'https://mirror.example.test' },
    ],
    urls: {
      account: 'https://example.test/account',
      discord: 'https://discord.example.test/invite',
      donate: 'https://example.test/donate',
      forum: 'https://forum.example.test',
      register: 'https://example.test/register',
      support: 'https://example.test/support',
      telegram: 'https://t.example.test/channel',
    },
    versionText: 'v1.0.16',
  };
  return Object.assign(cfg, overrides || {});
}

// Opens the page in a fresh context. Options:
//   bridge (default true): define window.ipc.postMessage as the host does;
//   html: the document (default the built page);
//   serve: { url: { status, body, contentType, abort, gate } } answered for the page's own
//     fetches (gate: a promise the answer waits for);
//   clock: a time (ms or Date) at which Playwright's fake clock stands after load;
//   viewport, reducedMotion ('reduce' unless given), noIntersectionObserver.
async function openPage(browser, options) {
  const opts = Object.assign({ bridge: true }, options || {});
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1200, height: 750 },
    // Tests default to reduced motion so that geometry does not depend on transitions.
    reducedMotion: opts.reducedMotion || 'reduce',
    serviceWorkers: 'block',
  });
  const blocked = [];
  const served = [];
  const errors = [];
  const html = opts.html || pageHtml();
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (url === PAGE_URL) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
    }
    const answer = opts.serve && opts.serve[url];
    if (answer) {
      served.push(url);
      if (answer.gate) await answer.gate;
      if (answer.abort) return route.abort('connectionrefused');
      return route.fulfill({
        status: answer.status || 200,
        contentType: answer.contentType || 'application/json',
        body: typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body),
      });
    }
    blocked.push(url);
    return route.abort('blockedbyclient');
  });
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
  page.on('pageerror', (e) => errors.push('pageerror: ' + (e.stack || e.message)));
  await page.addInitScript(({ bridge, noIO }) => {
    window.__ipcLog = [];
    if (bridge) window.ipc = { postMessage: (text) => { window.__ipcLog.push(text); } };
    if (noIO) { delete window.IntersectionObserver; window.IntersectionObserver = undefined; }
  }, { bridge: opts.bridge, noIO: !!opts.noIntersectionObserver });
  // The fake clock runs until the page has loaded and then stands still at the
  // given time; tests move it with page.clock.runFor.
  const clockAt = opts.clock === undefined ? null : +new Date(opts.clock);
  if (clockAt !== null) await page.clock.install({ time: clockAt - 10000 });
  await page.goto(PAGE_URL);
  if (clockAt !== null) await page.clock.pauseAt(clockAt);

  const h = {
    page,
    context,
    errors,
    blocked,
    served,
    // Runs the same script text the host runs.
    async run(script) { await page.evaluate((s) => { (0, eval)(s); }, script); },
    async boot(cfg) { await h.run('window.LauncherUI.boot(' + JSON.stringify(cfg) + ');'); },
    async patch(p) { await h.run('window.LauncherUI.applyPatch(' + JSON.stringify(p) + ');'); },
    async ipc() {
      const raw = await page.evaluate(() => window.__ipcLog.slice());
      return raw.map((s) => JSON.parse(s));
    },
    async rawIpc() { return page.evaluate(() => window.__ipcLog.slice()); },
    async clearIpc() { await page.evaluate(() => { window.__ipcLog.length = 0; }); },
    async text(selector) { return page.locator(selector).first().evaluate((el) => el.textContent); },
    async attr(selector, name) { return page.locator(selector).first().getAttribute(name); },
    async hasClass(selector, cls) {
      return page.locator(selector).first().evaluate((el, c) => el.classList.contains(c), cls);
    },
    async isHidden(selector) {
      return page.locator(selector).first().evaluate((el) => el.hidden || getComputedStyle(el).display === 'none');
    },
    async styleWidth(selector) { return page.locator(selector).first().evaluate((el) => el.style.width); },
    // Fails the test on any page error or console error, and on any request
    // the test did not serve (nothing may leave the machine).
    async close(expect) {
      const e = Object.assign({ blocked: [] }, expect || {});
      await context.close();
      assert.deepEqual(errors, [], 'the page logged errors');
      assert.deepEqual(blocked, e.blocked, 'the page made requests nobody served');
    },
  };
  return h;
}

// Small SVG pictures standing in for the built-in background and logo.
function backgroundSvg() {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="900" viewBox="0 0 1600 900">
<defs>
<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#0d1a2e"/><stop offset="0.55" stop-color="#2c3f63"/><stop offset="1" stop-color="#c0714a"/></linearGradient>
<radialGradient id="sun" cx="0.62" cy="0.62" r="0.35"><stop offset="0" stop-color="#ffd48a" stop-opacity="0.9"/><stop offset="1" stop-color="#ffd48a" stop-opacity="0"/></radialGradient>
</defs>
<rect width="1600" height="900" fill="url(#sky)"/><rect width="1600" height="900" fill="url(#sun)"/>
<path d="M0 620 L180 470 L330 560 L520 380 L700 540 L860 430 L1020 560 L1210 400 L1400 520 L1600 440 L1600 900 L0 900Z" fill="#1d2840"/>
<path d="M0 720 L220 600 L420 690 L640 560 L860 700 L1080 600 L1300 690 L1600 580 L1600 900 L0 900Z" fill="#141c2e"/>
<path d="M0 820 L300 740 L600 800 L900 730 L1200 800 L1600 740 L1600 900 L0 900Z" fill="#0c111c"/>
</svg>`;
  return 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64');
}

function logoSvg() {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="129" height="112" viewBox="0 0 129 112">
<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffd36b"/><stop offset="1" stop-color="#f08a24"/></linearGradient></defs>
<path d="M64 4 L116 22 L110 70 Q100 96 64 108 Q28 96 18 70 L12 22Z" fill="url(#g)" stroke="#fff3d0" stroke-width="4"/>
<path d="M44 34 L64 28 L84 34 L78 72 L64 84 L50 72Z" fill="#1d1406" opacity="0.85"/>
</svg>`;
  return 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64');
}

module.exports = {
  REPO, PAGE_URL, PAGE_ORIGIN, launchBrowser, openPage, fullBoot, langCatalog, pageHtml, sourceHtml,
  backgroundSvg, logoSvg,
};
