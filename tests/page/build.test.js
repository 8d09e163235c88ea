// The page build step: fonts and icons go into the page as data addresses and
// nothing else of the source changes.
'use strict';
const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sourceHtml, REPO } = require('./harness');

it('fills only the asset style element, with data addresses and no file references', async () => {
  const { buildPage } = await import(path.join(REPO, 'scripts', 'build-page.mjs'));
  const source = sourceHtml();
  const built = buildPage(source);
  const open = '<style id="page-assets">';
  const start = source.indexOf(open) + open.length;
  const end = source.indexOf('</style>', start);
  const bStart = built.indexOf(open) + open.length;
  const bEnd = built.indexOf('</style>', bStart);
  assert.equal(built.slice(0, bStart), source.slice(0, start));
  assert.equal(built.slice(bEnd), source.slice(end));
  const assets = built.slice(bStart, bEnd);
  const faces = assets.match(/@font-face\{[^}]*\}/g);
  const families = faces.map((x) => /font-family:["']([^"']+)/.exec(x)[1]);
  assert.equal(families.filter((x) => x === 'Inter').length, 15);
  assert.deepEqual(families.filter((x) => x !== 'Inter'), ['Font Awesome 6 Brands', 'Font Awesome 6 Free', 'Font Awesome 6 Free']);
  assert.deepEqual(assets.match(/url\((?!data:font\/woff2;base64,)/g), null);
  assert.match(assets, /Font Awesome Free 6\.4\.0/);
  // Building the built page again gives the same page.
  assert.equal(buildPage(built), built);
});

it('refuses a page without the asset style element', async () => {
  const { buildPage } = await import(path.join(REPO, 'scripts', 'build-page.mjs'));
  assert.throws(() => buildPage('<html></html>'), /page-assets/);
});

it('refuses to build without the pinned packages and names the command that installs them', async () => {
  const { buildPage } = await import(path.join(REPO, 'scripts', 'build-page.mjs'));
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-no-modules-'));
  try {
    assert.throws(() => buildPage(sourceHtml(), empty),
      /@fontsource\/inter, @fortawesome\/fontawesome-free\): run `bash scripts\/setup` \(or `npm ci`\)/);
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
});
