// The page as the player sees it: the built-in fonts and icons render with no
// network, motion follows the system setting, and screenshots of the main
// states land in tests/page/artifacts/ for a look by eye.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, pageFixture, fullBoot, sourceHtml, backgroundSvg, logoSvg } = require('./harness');
const f = require('./fixtures');

const ARTIFACTS = path.join(__dirname, 'artifacts');

const pages = pageFixture();
fs.mkdirSync(ARTIFACTS, { recursive: true });

async function showcase(options) {
  const h = await pages.open(Object.assign({ clock: f.NOW }, options, { boot: {
    langCode: options.lang,
    backgroundDataUrl: backgroundSvg(),
    logoDataUrl: logoSvg(),
    newsFeedData: f.newsFeed,
    changelogFeedData: f.changelogFeed,
  } }));
  await h.patch({ homeHeroServers: f.heroServers });
  await h.patch({ mirrorActiveUrl: 'https://updates.example.test', mirrorPreferredUrl: '' });
  await h.page.evaluate(() => document.fonts.ready);
  return h;
}

async function shot(h, name) {
  // The fake clock stands still: move it so pending frames and timers run.
  await h.page.clock.runFor(100);
  await h.page.screenshot({ path: path.join(ARTIFACTS, name + '.jpeg'), type: 'jpeg', quality: 85 });
}

describe('built-in fonts and icons', () => {
  it('Inter and the icon font render offline', async () => {
    const h = await showcase({ lang: 'ru' });
    const s = await h.page.evaluate(async () => {
      await document.fonts.load('600 16px Inter', 'Играть');
      await document.fonts.load('900 16px "Font Awesome 6 Free"', '\uf04b');
      await document.fonts.load('400 16px "Font Awesome 6 Brands"', '\uf2c6');
      const icon = document.querySelector('#btn-play-game i');
      return {
        inter: document.fonts.check('600 16px Inter', 'Играть'),
        solid: document.fonts.check('900 16px "Font Awesome 6 Free"', '\uf04b'),
        brands: document.fonts.check('400 16px "Font Awesome 6 Brands"', '\uf2c6'),
        loaded: Array.from(document.fonts).filter((x) => x.status === 'loaded').map((x) => x.family.replace(/"/g, '')).sort()
          .filter((v, i, a) => a.indexOf(v) === i),
        body: getComputedStyle(document.body).fontFamily.split(',')[0].replace(/"/g, ''),
        iconWidth: icon.getBoundingClientRect().width,
      };
    });
    assert.equal(s.inter && s.solid && s.brands, true, JSON.stringify(s));
    assert.deepEqual(s.loaded, ['Font Awesome 6 Brands', 'Font Awesome 6 Free', 'Inter']);
    assert.equal(s.body, 'Inter');
    assert.ok(s.iconWidth > 8);
    await h.close();
  });

  it('the editable source runs as it is, without fonts and without any request', async () => {
    const h = await pages.open({ boot: { newsFeedData: f.newsFeed }, html: sourceHtml() });
    for (const p of f.downloadPatches) await h.patch(p);
    assert.equal(await h.page.evaluate(() => document.getElementById('page-assets').textContent.trim()), '');
    await h.close();
  });
});

describe('motion', () => {
  const modes = [
    { pref: 'no-preference', badge: 'badge-pulse', server: 'server-badge-pulse' },
    { pref: 'reduce', badge: 'none', server: 'none' },
  ];
  for (const m of modes) {
    it(`pulses ${m.pref === 'reduce' ? 'not at all' : 'the badges'} when the system asks for ${m.pref}`, async () => {
      const h = await pages.open({ clock: f.NOW, boot: { newsFeedData: [{ id: 'a' }] }, reducedMotion: m.pref });
      await h.patch({ homeHeroServers: { rows: [{ status: 'NEW', status_label: 'New', badge_pulse: true }] } });
      const s = await h.page.evaluate(() => [
        getComputedStyle(document.getElementById('news-unread-badge')).animationName,
        getComputedStyle(document.getElementById('news-unread-badge')).animationDuration,
        getComputedStyle(document.querySelector('.mmorpg-server-row__badge--pulse-new')).animationName,
        getComputedStyle(document.querySelector('.mmorpg-server-row__badge--pulse-new')).animationDuration,
      ]);
      assert.deepEqual([s[0], s[2]], [m.badge, m.server]);
      if (m.pref !== 'reduce') assert.deepEqual([s[1], s[3]], ['1.15s', '1.35s']);
      await h.close();
    });
  }
});

describe('screenshots', () => {
  for (const lang of ['en', 'ru']) {
    it(`${lang}: idle, mid-download, details, news, dialogs`, async () => {
      const h = await showcase({ lang });
      await shot(h, `${lang}-idle`);
      for (const p of lang === 'ru' ? f.downloadPatchesRu : f.downloadPatches) await h.patch(p);
      await shot(h, `${lang}-download`);
      await h.press('#details-panel-toggle');
      await h.press('#operation-log-toggle');
      await h.page.clock.runFor(50);
      await shot(h, `${lang}-details`);
      await h.press('#details-panel-close');
      await h.press('#changelog-toggle-btn');
      await h.page.clock.runFor(400);
      await shot(h, `${lang}-changelog`);
      await h.press('#changelog-toggle-btn');
      await h.patch({ updateRunning: false, settings: { visible: true, maxDownloads: 6, cacheEnabled: true, langCode: lang } });
      await shot(h, `${lang}-settings`);
      await h.patch({ settings: { visible: false } });
      await h.patch({ modal: {
        visible: true, title: lang === 'ru' ? 'Данные не найдены' : 'Update data not found',
        message: (lang === 'ru' ? 'Не удалось получить манифест.' : 'The launcher could not load the manifest.') + '\n\nerror sending request for url (…)',
        hint: '', primary: 'OK', secondary: null,
        mirrorChoices: f.heroServers.rows.length ? [{ name: 'Primary', url: 'https://updates.example.test' }, { name: 'Mirror 1', url: 'https://mirror.example.test' }] : [],
      } });
      await shot(h, `${lang}-modal`);
      await h.close();
    });
  }

  // The layout itself is checked, size by size and language by language, in layout.test.js.
  for (const [name, viewport] of [['ru-small', { width: 960, height: 600 }], ['ru-floor', { width: 400, height: 300 }]]) {
    it(`a smaller window: ${viewport.width} × ${viewport.height}`, async () => {
      const h = await showcase({ lang: 'ru', viewport });
      for (const p of f.downloadPatchesRu) await h.patch(p);
      await shot(h, name);
      await h.close();
    });
  }
});
