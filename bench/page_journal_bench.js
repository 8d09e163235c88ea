// The cost of redrawing a full operation journal in the page, against the
// approach of writing the whole journal again, measured side by side in one
// headless Chromium run.
//
//   node bench/page_journal_bench.js [--page FILE] [--rounds N]
//
// The page (the built one, with its fonts; built here into a temporary folder
// unless --page names one) is booted, its details panel and journal opened and
// the journal filled to its cap of 12,000 lines. Then, for batches of 1, 16
// and 64 new lines, each round adds a batch with applyPatch and lets the
// page's own redraw run in the next animation frame; its callback is timed
// (the redraw scrolls to the end, which makes the engine lay the journal out
// inside the callback). The peer round adds the same lines and writes all
// kept lines into the same element at once, scrolled to the end the same way.
// Prints a table and writes the figures to bench/results/page-journal.json.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { REPO, PAGE_URL, launchOptions, fullBoot } = require('../tests/page/harness');

const BATCHES = [1, 16, 64];
const CAP = 12000;
const GOAL_MS = 5;

function args() {
  const out = { page: null, rounds: 40 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--page') out.page = argv[++i];
    else if (argv[i] === '--rounds') out.rounds = Math.max(5, parseInt(argv[++i], 10) || 40);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return out;
}

function builtPage(file) {
  if (file) return fs.readFileSync(file, 'utf8');
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'page-bench-')), 'user-index.html');
  const r = spawnSync(process.execPath, [path.join(REPO, 'scripts', 'build-page.mjs'),
    path.join(REPO, 'frontend', 'user', 'user-index.html'), out], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('page build failed: ' + r.stderr);
  return fs.readFileSync(out, 'utf8');
}

// Runs in the page: sets the journal up full and expanded, and installs the
// timing of animation-frame callbacks.
function setUp(cap) {
  const line = (i) => `Скачивание с Primary: data/maps/world_${i}.pak — проверено ${(i * 7) % 1000} файлов из 1280`;
  window.__benchLine = line;
  window.__benchNext = 1;
  const lines = [];
  for (let i = 0; i < cap; i++) lines.push(line(window.__benchNext++));
  window.LauncherUI.applyPatch({ logText: lines.join('\n') });
  document.getElementById('details-panel-toggle').click();
  document.getElementById('operation-log-toggle').click();
  const raf = window.requestAnimationFrame.bind(window);
  window.__frameTimes = [];
  window.requestAnimationFrame = (cb) => raf((t) => {
    const t0 = performance.now();
    cb(t);
    window.__frameTimes.push(performance.now() - t0);
  });
  return document.getElementById('log-text').querySelectorAll('.journal-line').length;
}

// Runs in the page: one round of the page's own redraw.
function pageRound(batch) {
  const add = [];
  for (let i = 0; i < batch; i++) add.push(window.__benchLine(window.__benchNext++));
  window.__frameTimes.length = 0;
  const t0 = performance.now();
  window.LauncherUI.applyPatch({ logText: add.join('\n') });
  const patchMs = performance.now() - t0;
  return new Promise((resolve) => {
    requestAnimationFrame(() => {
      // The page's frame callback ran before this one: its time is the first.
      resolve({ patchMs, redrawMs: window.__frameTimes[0] });
    });
  });
}

// Runs in the page: the same round written as the whole journal at once.
function fullRewriteRound(args) {
  const el = document.getElementById('log-text');
  if (!window.__benchKept) {
    window.__benchKept = el.innerText.split('\n');
    el.textContent = window.__benchKept.join('\n');
    el.scrollTop = el.scrollHeight;
  }
  const kept = window.__benchKept;
  for (let i = 0; i < args.batch; i++) kept.push(window.__benchLine(window.__benchNext++));
  if (kept.length > args.cap) kept.splice(0, kept.length - args.cap);
  return new Promise((resolve) => {
    requestAnimationFrame(() => {
      const t0 = performance.now();
      el.textContent = kept.join('\n');
      el.scrollTop = el.scrollHeight;
      resolve({ redrawMs: performance.now() - t0 });
    });
  });
}

function stats(values) {
  const v = values.slice().sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { median: at(0.5), p95: at(0.95), max: v[v.length - 1] };
}

const round2 = (x) => Math.round(x * 100) / 100;

async function main() {
  const opts = args();
  const html = builtPage(opts.page);
  const browser = await chromium.launch(launchOptions());
  const results = { date: new Date().toISOString(), cap: CAP, rounds: opts.rounds, goal_ms: GOAL_MS, chromium: browser.version(), batches: [] };
  try {
    for (const batch of BATCHES) {
      // A fresh page per approach, so that neither inherits the other's document.
      const measure = async (approach) => {
        const context = await browser.newContext({ viewport: { width: 1200, height: 750 }, reducedMotion: 'reduce' });
        const page = await context.newPage();
        await page.route('**/*', (route) => (route.request().url() === PAGE_URL
          ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html })
          : route.abort('blockedbyclient')));
        await page.goto(PAGE_URL);
        await page.evaluate((cfg) => window.LauncherUI.boot(cfg), fullBoot());
        const shown = await page.evaluate(setUp, CAP);
        if (shown !== CAP) throw new Error(`the journal shows ${shown} lines, not ${CAP}`);
        const redraw = [];
        const patch = [];
        for (let i = 0; i < opts.rounds + 3; i++) {
          const r = approach === 'page' ? await page.evaluate(pageRound, batch) : await page.evaluate(fullRewriteRound, { batch, cap: CAP });
          if (i < 3) continue;   // warm-up
          redraw.push(r.redrawMs);
          if (r.patchMs !== undefined) patch.push(r.patchMs);
        }
        const text = await page.evaluate(() => document.getElementById('log-text').innerText.split('\n').length);
        if (text !== CAP) throw new Error(`${approach}: the journal ended with ${text} lines`);
        await context.close();
        return { redraw: stats(redraw), patch: patch.length ? stats(patch) : null };
      };
      const mine = await measure('page');
      const peer = await measure('full');
      results.batches.push({
        lines_per_redraw: batch,
        page_redraw_ms: mine.redraw, page_patch_ms: mine.patch, full_rewrite_ms: peer.redraw,
        ratio_median: peer.redraw.median / mine.redraw.median,
      });
    }
  } finally {
    await browser.close();
  }

  console.log(`Journal redraw at ${CAP} lines, ${opts.rounds} rounds, ${results.chromium} (times in ms)`);
  console.log('lines/redraw | page median  p95 | full rewrite median  p95 | full / page | patch median');
  for (const b of results.batches) {
    console.log([
      String(b.lines_per_redraw).padStart(12),
      `${round2(b.page_redraw_ms.median).toFixed(2).padStart(11)} ${round2(b.page_redraw_ms.p95).toFixed(2).padStart(5)}`,
      `${round2(b.full_rewrite_ms.median).toFixed(2).padStart(19)} ${round2(b.full_rewrite_ms.p95).toFixed(2).padStart(6)}`,
      `${round2(b.ratio_median).toFixed(1).padStart(11)}`,
      `${round2(b.page_patch_ms.median).toFixed(2).padStart(12)}`,
    ].join(' | '));
  }
  const worst = Math.max(...results.batches.map((b) => b.page_redraw_ms.median));
  results.goal_met = worst < GOAL_MS;
  console.log(`goal: a redraw of a full journal under ${GOAL_MS} ms: ${results.goal_met ? 'met' : 'NOT met'} (worst median ${round2(worst)} ms)`);
  const dir = process.env.BENCH_RESULTS_DIR || path.join(REPO, 'bench', 'results');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'page-journal.json'), JSON.stringify(results, null, 2) + '\n');
}

main().catch((e) => {
  console.error('page_journal_bench:', e && e.stack ? e.stack : e);
  process.exit(1);
});
