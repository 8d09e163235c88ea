// Test harness for the launcher page. One headless Chromium serves the whole
// run (tests/page/runner.js starts it and hands its address to every file);
// each test file loads the built page once per kind of page it needs (plain,
// or with a fake clock) and every test starts from
// that page reset through the page's own entry points. A host stand-in records
// the page's commands and runs boot and patch scripts the way the launcher does.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const test = require('node:test');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const PAGE_ORIGIN = 'http://launcher.test';
const PAGE_URL = PAGE_ORIGIN + '/';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
  '--no-first-run', '--disable-component-update', '--disable-sync',
  // A test may serve the page's own fetch from a loopback server of its own,
  // as the launcher's web view reaches a feed on any address.
  '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights',
];
const DEFAULT_VIEWPORT = { width: 1200, height: 750 };
// Limits that only a hang reaches: a test normally takes well under a second,
// and a Playwright wait a few milliseconds.
const TEST_LIMIT_MS = 120000;
const WAIT_LIMIT_MS = 30000;
// A page with a fake clock loads while that clock runs from this long before
// the time the test asks for, and stops at that time once loaded: more than
// a page load takes on the busiest machine.
const CLOCK_LOAD_MS = 3600000;

// node:test's describe and it, with the per-test limit above (there is no
// file-wide limit: a file takes as long as its tests).
function it(name, options, fn) {
  if (typeof options === 'function') { fn = options; options = {}; }
  return test.it(name, Object.assign({ timeout: TEST_LIMIT_MS }, options), fn);
}
const describe = test.describe;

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

let catalog = null;
function langCatalog() {
  if (!catalog) catalog = JSON.parse(fs.readFileSync(path.join(REPO, 'frontend', 'shared', 'lang.json'), 'utf8'));
  return JSON.parse(JSON.stringify(catalog));
}

function launchOptions() {
  return { executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS };
}

// The run's browser when the runner started one, else a browser of this file's own.
async function connectBrowser() {
  const ws = process.env.PAGE_BROWSER_WS;
  return ws ? chromium.connect(ws, { timeout: WAIT_LIMIT_MS }) : chromium.launch(launchOptions());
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

// What the page is put back to between tests: the host's reset patch, then a
// bare boot without the panel (which stops the countdowns and hides the aside).
const QUIET_BOOT = { serverPanel: false };
const RESET_PATCH = {
  modal: { visible: false }, settings: { visible: false }, updateRunning: false,
  statusText: '', fileLabel: '', speedLabel: '', downloadedLabel: '',
  fileProgress: 0, totalProgress: 0, filesCount: '-- / --', activeFiles: [],
};

// The page-local state that only controls change: whatever a test opened is
// closed with the page's own controls, and what a test put on the page
// object itself is taken back. Then the test's own boot script, if any.
function resetInPage(args) {
  const byId = (id) => document.getElementById(id);
  const clickIf = (cond, id) => { if (cond) byId(id).click(); };
  window.dispatchEvent(new Event('pagehide'));
  clickIf(!byId('operation-log-wrap').classList.contains('operation-log-wrap--collapsed'), 'operation-log-toggle');
  clickIf(byId('details-panel').classList.contains('is-open'), 'details-panel-close');
  clickIf(!byId('news-column-wrap').classList.contains('is-closed'), 'news-toggle-btn');
  clickIf(!byId('changelog-column-wrap').classList.contains('is-closed'), 'changelog-toggle-btn');
  clickIf(byId('mirror-picker-modal').style.display === 'flex', 'mirror-picker-close');
  byId('header-lang-dropdown').classList.remove('open');
  if (byId('header-more')) byId('header-more').classList.remove('open');
  delete document.visibilityState;
  if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
  window.LauncherUI.applyPatch(args.patch);
  window.LauncherUI.boot(args.quietBoot);
  byId('home-hero-stack').innerHTML = '';
  byId('server-panel-hero-wrap').hidden = true;
  byId('news-container').scrollTop = 0;
  byId('changelog-container').scrollTop = 0;
  try { localStorage.clear(); } catch (e) { /* no storage */ }
  window.ipc = { postMessage: (text) => { window.__ipcLog.push(text); } };
  window.__ipcLog = [];
  if (!args.bridge) delete window.ipc;
  if (args.boot) (0, eval)(args.boot);
}

// The pages of one test file. Options of open():
//   boot: overrides for fullBoot() (default {}), or false for no boot;
//   bridge (default true): window.ipc.postMessage as the host defines it;
//   serve: { url: { status, body, contentType, abort, gate, pass } } answered for the page's own
//     fetches (gate: a promise the answer waits for; pass: the request goes on to its
//     address, a loopback server of the test's own);
//   clock: a time (ms or Date) at which the fake clock stands; tests move it with page.clock.runFor;
//   viewport, reducedMotion ('reduce' unless given);
//   pristine: the page as loaded, never booted (loaded again when an earlier test changed it;
//     such a test only reads the page);
//   html: another document (gets a page of its own).
function pageFixture() {
  let browser = null;
  const kinds = new Map();

  test.after(async () => {
    for (const k of kinds.values()) await k.context.close().catch(() => {});
    if (browser) await browser.close();
  }, { timeout: TEST_LIMIT_MS });

  async function load(kind, options) {
    if (!browser) browser = await connectBrowser();
    const context = await browser.newContext({
      viewport: DEFAULT_VIEWPORT,
      // Tests default to reduced motion so that geometry does not depend on transitions.
      reducedMotion: 'reduce',
      serviceWorkers: 'block',
    });
    context.setDefaultTimeout(WAIT_LIMIT_MS);
    const state = {
      context, page: null, run: 0, given: false, touched: false, serve: {}, errors: [], blocked: [], served: [],
      viewport: DEFAULT_VIEWPORT, reducedMotion: 'reduce', clock: options.clock !== undefined,
    };
    const html = options.html || pageHtml();
    await context.route('**/*', async (route) => {
      const url = route.request().url();
      if (url === PAGE_URL) {
        return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
      }
      // A request belongs to the test that was running when the page made it.
      const run = state.run;
      const record = (list) => { if (state.run === run) list.push(url); };
      const answer = state.serve[url];
      if (!answer) {
        record(state.blocked);
        return route.abort('blockedbyclient').catch(() => {});
      }
      record(state.served);
      if (answer.gate) await answer.gate;
      if (answer.abort) return route.abort('connectionrefused').catch(() => {});
      if (answer.pass) return route.continue().catch(() => {});
      return route.fulfill({
        status: answer.status || 200,
        contentType: answer.contentType || 'application/json',
        body: typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body),
      }).catch(() => {});   // the page may have given up on it
    });
    const page = await context.newPage();
    state.page = page;
    page.on('console', (m) => { if (m.type() === 'error') state.errors.push('console: ' + m.text()); });
    page.on('pageerror', (e) => state.errors.push('pageerror: ' + (e.stack || e.message)));
    await page.addInitScript(() => {
      window.__ipcLog = [];
      window.ipc = { postMessage: (text) => { window.__ipcLog.push(text); } };
    });
    if (state.clock) await page.clock.install({ time: +new Date(options.clock) - CLOCK_LOAD_MS });
    await page.goto(PAGE_URL);
    if (state.clock) await page.clock.pauseAt(+new Date(options.clock));
    return state;
  }

  // Puts a page a test had back and boots it for the next one, in one call.
  async function reset(state, options, bootScript) {
    const page = state.page;
    if (state.clock) {
      // Let every timer the last test left run out (seen-state saves, fetch limits).
      await page.clock.runFor(20000);
      await page.clock.setSystemTime(+new Date(options.clock));
    }
    await page.evaluate(resetInPage, { patch: RESET_PATCH, quietBoot: QUIET_BOOT, bridge: options.bridge, boot: bootScript });
  }

  // The window size and motion setting a test asks for.
  async function emulate(state, options) {
    const page = state.page;
    const viewport = options.viewport || DEFAULT_VIEWPORT;
    if (viewport.width !== state.viewport.width || viewport.height !== state.viewport.height) {
      await page.setViewportSize(viewport);
      state.viewport = viewport;
    }
    const motion = options.reducedMotion || 'reduce';
    if (motion !== state.reducedMotion) {
      await page.emulateMedia({ reducedMotion: motion });
      state.reducedMotion = motion;
    }
  }

  async function open(options) {
    const opts = Object.assign({ boot: {}, bridge: true }, options || {});
    const key = opts.html ? 'html' : opts.clock !== undefined ? 'clock' : 'plain';
    let state = kinds.get(key);
    // A page that a test has changed is loaded again for a test that needs it as loaded.
    if (state && (opts.html || (opts.pristine && state.touched))) {
      await state.context.close();
      state = null;
    }
    if (!state) {
      state = await load(key, opts);
      kinds.set(key, state);
    }
    state.run++;
    state.serve = opts.serve || {};
    state.errors.length = 0;
    state.blocked = [];
    state.served = [];
    await emulate(state, opts);
    const h = handle(state);
    const bootScript = opts.boot ? bootText(fullBoot(opts.boot)) : null;
    if (opts.pristine) {
      state.given = true;
    } else if (state.given) {
      await reset(state, opts, bootScript);
      state.touched = true;
    } else {
      state.given = true;
      if (state.clock) await state.page.clock.setSystemTime(+new Date(opts.clock));
      if (!opts.bridge) await state.page.evaluate(() => { delete window.ipc; });
      if (bootScript) await h.run(bootScript);
      state.touched = true;
    }
    return h;
  }

  return { open };
}

// The script the host runs to boot the page.
function bootText(cfg) { return 'window.LauncherUI.boot(' + JSON.stringify(cfg) + ');'; }

function handle(state) {
  const page = state.page;
  const h = {
    page,
    context: state.context,
    errors: state.errors,
    get blocked() { return state.blocked; },
    get served() { return state.served; },
    // Runs the same script text the host runs.
    async run(script) {
      state.touched = true;
      await page.evaluate((s) => { (0, eval)(s); }, script);
    },
    async boot(cfg) { await h.run(bootText(cfg)); },
    async patch(p) { await h.run('window.LauncherUI.applyPatch(' + JSON.stringify(p) + ');'); },
    // A DOM click on the element, for setting a state up where the click itself
    // is not what the test is about.
    async press(selector) { await page.evaluate((sel) => { document.querySelector(sel).click(); }, selector); },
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
      assert.deepEqual(state.errors, [], 'the page logged errors');
      assert.deepEqual(state.blocked, e.blocked, 'the page made requests nobody served');
    },
  };
  return h;
}

// Runs in the page: the focused element's ring as drawn (its outline), and
// whether the page counts the focus as the keyboard's.
function focusRing() {
  const el = document.activeElement;
  if (!el || el === document.body) return { on: 'nothing' };
  const cs = getComputedStyle(el);
  return {
    on: el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + Array.from(el.classList).join('.'),
    ring: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0,
    keys: document.documentElement.classList.contains('focus-by-keys'),
  };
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
  REPO, PAGE_URL, PAGE_ORIGIN, CHROMIUM, launchOptions, connectBrowser, pageFixture, fullBoot, langCatalog,
  pageHtml, sourceHtml, backgroundSvg, logoSvg, focusRing, describe, it, TEST_LIMIT_MS,
};
