// The keyboard in the dialogs, as the WAI-ARIA dialog pattern has it: the
// first sensible control has the focus when a dialog opens, Tab and
// Shift+Tab go round its controls and never reach the page behind it (which
// is inert), Escape does what its close button does, and the focus goes
// back where it was. Outside them Tab and Shift+Tab go round the window's
// controls without leaving the page. Every control reached with Tab shows
// its focus ring.
'use strict';
const assert = require('node:assert/strict');
const { describe, it, pageFixture, logoSvg, focusRing } = require('./harness');
const { NOW, newsFeed, changelogFeed, heroServers, offerDialog: OFFER, messageDialog: MESSAGE, mirrorFailureDialog: MIRROR_FAILURE } = require('./fixtures');

const pages = pageFixture();

const SETTINGS = { settings: { visible: true, maxDownloads: 4, cacheEnabled: true, langCode: 'en' } };

// Each dialog: how it opens, the control that then has the focus, its
// controls in Tab order, and what Escape sends (the picker is the page's own
// and closes without a word to the host).
const dialogs = [
  { name: 'the launcher update offer', id: 'app-modal', patch: { modal: OFFER }, first: '#app-modal-primary',
    order: ['#app-modal-close', '#app-modal-secondary', '#app-modal-primary'], escape: [{ cmd: 'modal_secondary' }] },
  { name: 'a message', id: 'app-modal', patch: { modal: MESSAGE }, first: '#app-modal-primary',
    order: ['#app-modal-close', '#app-modal-primary'], escape: [{ cmd: 'modal_secondary' }] },
  { name: 'the mirror failure', id: 'app-modal', patch: { modal: MIRROR_FAILURE }, first: '#app-modal-primary',
    order: ['#app-modal-close', '#app-modal-mirror-extra button:nth-child(1)', '#app-modal-mirror-extra button:nth-child(2)',
      '#app-modal-mirror-extra button:nth-child(3)', '#app-modal-primary'],
    escape: [{ cmd: 'modal_secondary' }] },
  { name: 'the settings', id: 'settings-modal', patch: SETTINGS, first: '#setting-max-concurrent-downloads',
    order: ['#close-modal-btn', '#setting-max-concurrent-downloads', '#setting-archive-in-appdata', '#open-appdata-archive-link', '#lang-switcher',
      '#cancel-settings-btn', '#save-settings-btn'],
    escape: [{ cmd: 'close_settings' }] },
  { name: 'the download-server picker', id: 'mirror-picker-modal', opener: '#mirror-server-btn', first: '#mirror-picker-list button',
    order: ['#mirror-picker-close', '#mirror-picker-list button:nth-child(1)', '#mirror-picker-list button:nth-child(2)',
      '#mirror-picker-list button:nth-child(3)', '#mirror-picker-dismiss'],
    escape: [], closesItself: true },
];

// The selector of `order` that the focused element matches (or what it is).
async function focused(h, order) {
  return h.page.evaluate((list) => {
    const el = document.activeElement;
    const hit = list.find((sel) => document.querySelector(sel) === el);
    return hit || (el ? el.tagName + '#' + el.id + '.' + el.className : 'nothing');
  }, order);
}

async function openDialog(h, d) {
  if (d.patch) await h.patch(d.patch);
  if (d.opener) await h.press(d.opener);
}

async function isOpen(h, id) { return h.page.evaluate((i) => document.getElementById(i).style.display === 'flex', id); }

describe('the keyboard stays in a dialog', () => {
  for (const d of dialogs) {
    it(`${d.name}: the focus opens on its first control and Tab goes round its controls`, async () => {
      const h = await pages.open();
      await openDialog(h, d);
      assert.equal(await h.page.evaluate((sel) => document.activeElement === document.querySelector(sel), d.first), true, 'focus on open');
      const n = d.order.length;
      let at = d.order.findIndex((sel) => sel === d.first || sel.startsWith(d.first + ':'));
      assert.ok(at >= 0);
      for (let i = 0; i < 2 * n; i++) {
        await h.page.keyboard.press('Tab');
        at = (at + 1) % n;
        assert.equal(await focused(h, d.order), d.order[at], `Tab ${i + 1}`);
      }
      for (let i = 0; i < 2 * n; i++) {
        await h.page.keyboard.press('Shift+Tab');
        at = (at + n - 1) % n;
        assert.equal(await focused(h, d.order), d.order[at], `Shift+Tab ${i + 1}`);
      }
      // What is behind the dialog takes neither focus nor clicks.
      const behind = await h.page.evaluate((id) => {
        const dialog = document.getElementById(id);
        const play = document.getElementById('btn-play-game').getBoundingClientRect();
        const hit = document.elementFromPoint(play.left + play.width / 2, play.top + play.height / 2);
        document.getElementById('btn-play-game').focus();
        return {
          inert: document.getElementById('launcher-root').inert,
          playFocused: document.activeElement === document.getElementById('btn-play-game'),
          hitInDialog: dialog.contains(hit),
        };
      }, d.id);
      assert.deepEqual(behind, { inert: true, playFocused: false, hitInDialog: true });
      assert.deepEqual(await h.ipc(), []);
      await h.close();
    });

    it(`${d.name}: Escape does what its close button does`, async () => {
      const h = await pages.open();
      await openDialog(h, d);
      await h.clearIpc();
      await h.page.keyboard.press('Escape');
      assert.deepEqual(await h.ipc(), d.escape);
      // A dialog of the host's stays until the host closes it.
      assert.equal(await isOpen(h, d.id), !d.closesItself);
      await h.close();
    });
  }

  // The offer's controls are close, "Later" and "Update launcher", the last
  // with the focus: N Tabs and Enter answer the offer with one of them.
  const offerAnswers = ['modal_secondary', 'modal_secondary', 'modal_primary'];
  for (let n = 1; n <= 6; n++) {
    it(`with the offer open, Tab ${n} times and Enter answer the offer and open no link`, async () => {
      const h = await pages.open();
      await h.patch({ modal: OFFER });
      for (let i = 0; i < n; i++) await h.page.keyboard.press('Tab');
      await h.page.keyboard.press('Enter');
      assert.deepEqual(await h.ipc(), [{ cmd: offerAnswers[(n - 1) % 3] }]);
      assert.equal(await isOpen(h, 'app-modal'), true);
      assert.equal(await h.text('#app-modal-title'), OFFER.title, 'the offer is still the dialog');
      await h.close();
    });
  }

  it('Escape on the offer sends what "Later" sends', async () => {
    const h = await pages.open();
    await h.patch({ modal: OFFER });
    await h.page.click('#app-modal-secondary');
    const later = await h.ipc();
    await h.patch({ modal: { visible: false } });
    await h.boot({});  // a fresh page: no click in flight
    await h.patch({ modal: OFFER });
    await h.clearIpc();
    await h.page.keyboard.press('Escape');
    assert.deepEqual(await h.ipc(), later);
    assert.deepEqual(later, [{ cmd: 'modal_secondary' }]);
    await h.close();
  });

  it('the focus goes back to where it was when a dialog closes', async () => {
    const h = await pages.open();
    await h.page.focus('#settings-btn-launcher');
    await h.patch(SETTINGS);
    await h.page.keyboard.press('Escape');
    assert.deepEqual(await h.ipc(), [{ cmd: 'close_settings' }]);
    await h.patch({ settings: { visible: false } });
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'settings-btn-launcher');
    assert.equal(await h.page.evaluate(() => document.getElementById('launcher-root').inert), false);
    await h.close();
  });

  it('a message over the settings takes the keyboard, and gives it back to the settings', async () => {
    const h = await pages.open();
    await h.patch(SETTINGS);
    await h.page.focus('#save-settings-btn');
    await h.patch({ modal: MESSAGE });
    const order = ['#app-modal-close', '#app-modal-primary'];
    assert.equal(await focused(h, order), '#app-modal-primary');
    for (const expected of ['#app-modal-close', '#app-modal-primary', '#app-modal-close']) {
      await h.page.keyboard.press('Tab');
      assert.equal(await focused(h, order), expected);
    }
    const layers = await h.page.evaluate(() => {
      const z = (id) => Number(getComputedStyle(document.getElementById(id)).zIndex);
      return { settingsInert: document.getElementById('settings-modal').inert, messageOnTop: z('app-modal') > z('settings-modal') };
    });
    assert.deepEqual(layers, { settingsInert: true, messageOnTop: true });
    await h.page.keyboard.press('Escape');
    assert.deepEqual(await h.ipc(), [{ cmd: 'modal_secondary' }], 'Escape answers the message, not the settings');
    await h.patch({ modal: { visible: false } });
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'save-settings-btn');
    assert.equal(await h.page.evaluate(() => document.getElementById('settings-modal').inert), false);
    await h.page.keyboard.press('Tab');
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'close-modal-btn', 'Tab goes round the settings again');
    await h.close();
  });
});

// Outside any dialog the window's Tab order is the browser's, but at its two
// ends, and from nowhere, the page takes the press round to the other end:
// the focus never leaves the page for the window around it.
describe('Tab goes round the window', () => {
  // A title and a logo that leave the links no room in a 640 × 400 window.
  const narrow = {
    viewport: { width: 640, height: 400 },
    boot: { projectTitle: 'Probe Focus Menu', logoDataUrl: logoSvg() },
  };
  // Each window: its first two controls (its last two are the bottom bar's).
  const windows = [
    { name: 'the wide window', page: {}, first: 'button.header-link.accountLink',
      second: 'button.header-link.registrationLink' },
    { name: 'the 640 × 400 window, its links folded into "•••"', page: narrow, first: '#header-more-trigger',
      second: '#lang-dropdown-trigger' },
    // The menu closes once the focus has left it for the window's last control.
    { name: 'the 640 × 400 window with "•••" open', page: narrow, menu: '#header-more', opener: '#header-more-trigger',
      first: '#header-more-trigger', second: '#lang-dropdown-trigger' },
  ];
  const beforeLast = '#settings-btn-launcher';
  const last = '#mirror-server-btn';
  // From nowhere, each key and where it puts the focus; `taken`: the page
  // takes the press (else the browser moves the focus).
  const walk = (w) => [
    { key: 'Tab', focus: w.first, taken: true },
    { key: 'Shift+Tab', focus: last, taken: true },
    { key: 'Shift+Tab', focus: beforeLast, taken: false },
    { key: 'Tab', focus: last, taken: false },
    { key: 'Tab', focus: w.first, taken: true },
    { key: 'Tab', focus: w.second, taken: false },
    { key: 'Shift+Tab', focus: w.first, taken: false },
    { blur: true, key: 'Shift+Tab', focus: last, taken: true },
  ];

  for (const w of windows) {
    it(`${w.name}: Tab from the last control goes to the first and Shift+Tab from the first to the last, with the ring`, async () => {
      const h = await pages.open(w.page);
      // Whether the page took the last Tab, as seen after its own handler.
      await h.page.evaluate(() => {
        if (window.__tabWatched) return;
        window.__tabWatched = true;
        window.addEventListener('keydown', (e) => { if (e.key === 'Tab') window.__tabTaken = e.defaultPrevented; });
      });
      if (w.opener) await h.page.click(w.opener);
      const menuOpen = () => h.page.evaluate((sel) => document.querySelector(sel).classList.contains('open'), w.menu);
      if (w.menu) assert.equal(await menuOpen(), true);
      await h.page.evaluate(() => document.activeElement.blur());
      for (const step of walk(w)) {
        if (step.blur) await h.page.evaluate(() => document.activeElement.blur());
        await h.page.evaluate(() => { window.__tabTaken = null; });
        await h.page.keyboard.press(step.key);
        const where = (step.blur ? 'from nowhere ' : '') + step.key + ' to ' + step.focus;
        assert.deepEqual(await h.page.evaluate(focusRing), { on: step.focus, ring: true, keys: true }, where);
        assert.equal(await h.page.evaluate(() => window.__tabTaken), step.taken, where + ': taken by the page');
      }
      if (w.menu) assert.equal(await menuOpen(), false, 'the menu has closed');
      assert.deepEqual(await h.ipc(), []);
      await h.close();
    });
  }
});

// Where the ring of the focused element is not to be seen: no outline, or
// an outline that an ancestor with hidden or scrolled overflow cuts off.
function ringFault() {
  const el = document.activeElement;
  const cs = getComputedStyle(el);
  const width = parseFloat(cs.outlineWidth) || 0;
  if (!el.matches(':focus-visible') || cs.outlineStyle === 'none' || width <= 0) return 'no focus ring';
  const grow = (parseFloat(cs.outlineOffset) || 0) + width;
  const r = el.getBoundingClientRect();
  const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
  for (let a = el.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    const b = a.getBoundingClientRect();
    const left = b.left + a.clientLeft;
    const top = b.top + a.clientTop;
    const right = left + a.clientWidth;
    const bottom = top + a.clientHeight;
    const cutX = s.overflowX !== 'visible' && (ring.left < left - 0.5 || ring.right > right + 0.5);
    const cutY = s.overflowY !== 'visible' && (ring.top < top - 0.5 || ring.bottom > bottom + 0.5);
    if (cutX || cutY) return 'ring cut off by ' + a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + '.' + a.className;
  }
  return null;
}

// Tab from the top of the page until the focus comes round: each stop, and
// where its ring is not to be seen. Each stop is marked (data-tab-stop).
async function tabStops(h) {
  const seen = [];
  const faults = [];
  for (let i = 0; i < 100; i++) {
    await h.page.keyboard.press('Tab');
    const here = await h.page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      el.setAttribute('data-tab-stop', '');
      const name = el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + el.className.split(' ')[0];
      return name + ' ' + (el.getAttribute('href') || el.textContent.trim().slice(0, 24));
    });
    // The first Tab may leave the page first, where a closed dialog had the focus.
    if (here === null && seen.length === 0 && i === 0) continue;
    if (here === null || seen.includes(here)) break;
    seen.push(here);
    const fault = await h.page.evaluate(ringFault);
    if (fault) faults.push(here + ': ' + fault);
  }
  return { seen, faults };
}

// What the pointer shows as clickable (a hand) but Tab never reached: each
// outermost such element that is no Tab stop and holds none, and each
// element the page makes clickable in its own way. Runs in the page after
// tabStops.
function clickableButNoTabStop(alsoClickable) {
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' &&
    !el.closest('[inert]') && !el.closest('.is-closed');
  const name = (el) => (el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + el.className.split(' ')[0]) +
    ' "' + el.textContent.trim().slice(0, 24) + '"';
  const reached = (el) => el.hasAttribute('data-tab-stop') || !!el.querySelector('[data-tab-stop]');
  const missed = [];
  for (const el of document.querySelectorAll('body *')) {
    if (!shown(el) || getComputedStyle(el).cursor !== 'pointer') continue;
    const parent = el.parentElement;
    const outermost = !parent || getComputedStyle(parent).cursor !== 'pointer';
    if ((outermost || el.matches(alsoClickable)) && !reached(el)) missed.push(name(el));
  }
  for (const el of document.querySelectorAll('[data-tab-stop]')) el.removeAttribute('data-tab-stop');
  return missed;
}

describe('focus rings', () => {
  // Every control a player can click is reached with Tab: a featured
  // server's row, a news card with a link, the cache folder's link in the
  // settings text.
  const alsoClickable = '.news-item-clickable, .clickable-link, a[href]';
  const views = [
    { name: 'the page with the news and the featured servers', open: ['#news-toggle-btn'],
      includes: ['#btn-play-game Play', 'a.server-list-item--link https://example.test/servers/aurora',
        'a.server-list-item--link https://example.test/servers/ember', 'article.news-item 2025-03-01New dungeon'] },
    { name: 'the page with the changelog and the details panel', open: ['#changelog-toggle-btn', '#details-panel-toggle'],
      includes: ['#operation-log-toggle Operation log', '#details-panel-close '] },
    { name: 'the settings', patch: { settings: { visible: true, maxDownloads: 4, cacheEnabled: true, langCode: 'en' } },
      includes: ['#setting-archive-in-appdata ', '#open-appdata-archive-link AppData', '#lang-switcher '] },
  ];
  for (const v of views) {
    it(`every control of ${v.name} is reached with Tab and shows its ring`, async () => {
      const h = await pages.open({ boot: { newsFeedData: newsFeed, changelogFeedData: changelogFeed } });
      await h.patch({ homeHeroServers: heroServers });
      for (const sel of v.open || []) await h.press(sel);
      if (v.patch) await h.patch(v.patch);
      const { seen, faults } = await tabStops(h);
      for (const stop of v.includes) assert.ok(seen.some((s) => s.startsWith(stop)), stop + ' is no Tab stop of\n' + seen.join('\n'));
      assert.ok(!seen.some((s) => s.endsWith(' #')), 'a featured server without a link takes no Tab stop');
      assert.deepEqual(faults, []);
      assert.deepEqual(await h.page.evaluate(clickableButNoTabStop, alsoClickable), [], 'clickable, but Tab never reached it');
      await h.close();
    });
  }

  // A news card with a link and the cache folder's link act on Enter as on
  // a click, once per intent; a closed news column takes no Tab stop.
  const keyed = [
    { name: 'a news card', open: '#news-toggle-btn', target: '.news-item-clickable',
      sends: { cmd: 'open_url', url: 'https://example.test/news/sunken-halls' } },
    { name: 'the cache folder\'s link', patch: { settings: { visible: true, maxDownloads: 4, cacheEnabled: false, langCode: 'en' } },
      target: '#open-appdata-archive-link', sends: { cmd: 'open_cache_folder' } },
  ];
  for (const k of keyed) {
    it(`Enter on ${k.name} acts as a click does, once for a held key`, async () => {
      const h = await pages.open({ boot: { newsFeedData: newsFeed }, clock: NOW });
      if (k.open) await h.press(k.open);
      if (k.patch) await h.patch(k.patch);
      const sent = async () => (await h.ipc()).filter((m) => m.cmd !== 'feed_seen_save');
      await h.page.focus(k.target);
      await h.page.keyboard.press('Enter');
      assert.deepEqual(await sent(), [k.sends]);
      await h.page.keyboard.down('Enter');
      await h.page.keyboard.down('Enter');
      await h.page.keyboard.up('Enter');
      await h.page.clock.runFor(100);
      await h.page.keyboard.press('Enter');
      assert.deepEqual(await sent(), [k.sends], 'a held key and a second press at once act on nothing');
      await h.page.clock.runFor(1000);
      await h.page.keyboard.press('Enter');
      assert.deepEqual(await sent(), [k.sends, k.sends], 'Enter a moment later');
      // The check box beside the link stays as it was.
      assert.equal(await h.page.evaluate(() => document.getElementById('setting-archive-in-appdata').checked), false);
      await h.close();
    });
  }

  it('the cards of a closed news column take no Tab stop', async () => {
    const h = await pages.open({ boot: { newsFeedData: newsFeed } });
    await h.press('#news-toggle-btn');
    await h.press('#news-toggle-btn');
    const { seen } = await tabStops(h);
    assert.deepEqual(seen.filter((s) => s.startsWith('article.')), []);
    await h.close();
  });
});

describe('the focus ring follows the keyboard', () => {
  it('a key press rings the focus wherever the page put it; a press of the mouse takes the ring away', async () => {
    const h = await pages.open();
    await h.page.click('#full-update-btn');
    await h.patch({ modal: MESSAGE });
    const ring = () => h.page.evaluate(focusRing);
    assert.deepEqual(await ring(), { on: '#app-modal-primary', ring: false, keys: false }, 'after a click');
    // A modifier alone is no step of the keyboard's (the engine's own
    // heuristic may still count it).
    await h.page.keyboard.press('Shift');
    assert.equal((await ring()).keys, false, 'a modifier alone');
    await h.page.keyboard.press('Tab');
    assert.deepEqual(await ring(), { on: '#app-modal-close', ring: true, keys: true }, 'Tab');
    await h.page.keyboard.press('Shift+Tab');
    assert.deepEqual(await ring(), { on: '#app-modal-primary', ring: true, keys: true }, 'Shift+Tab');
    // A click on the dialog's text: no control has the focus, nothing rings.
    await h.page.click('#app-modal-message');
    assert.equal(await h.page.evaluate(() => document.documentElement.classList.contains('focus-by-keys')), false);
    await h.page.click('#app-modal-close');
    assert.deepEqual(await ring(), { on: '#app-modal-close', ring: false, keys: false }, 'a click on a control');
    // A key that moves nothing: the focus is where Enter acts, and rings,
    // though the engine's own heuristic says the mouse put it there.
    await h.page.keyboard.press('ArrowLeft');
    assert.deepEqual(await ring(), { on: '#app-modal-close', ring: true, keys: true }, 'a key after the click');
    // A click on the control the keyboard rang: the focus stays, its ring goes.
    await h.page.click('#app-modal-close');
    assert.deepEqual(await ring(), { on: '#app-modal-close', ring: false, keys: false }, 'a click on the ringed control');
    await h.close();
  });

  // Each menu: its box, its trigger, its entries in order and the control
  // after it (the page at 560 × 400 folds the header's links into "•••").
  const menus = [
    { name: '"•••"', viewport: { width: 560, height: 400 }, box: '#header-more', trigger: '#header-more-trigger',
      entries: ['button.header-link.accountLink', 'button.header-link.registrationLink', 'button.header-link.forumLink',
        'button.header-link.supportLink', 'button.header-link.donateLink', '#social-telegram', '#social-discord'],
      next: '#lang-dropdown-trigger' },
    { name: 'the language drop-down', box: '#header-lang-dropdown', trigger: '#lang-dropdown-trigger',
      entries: ['button.lang-dropdown-option', 'button.lang-dropdown-option', 'button.lang-dropdown-option.active'],
      next: '#win-minimize' },
  ];
  // Keys pressed in an open menu and the entry each puts the focus on
  // (-1: the last), then Escape.
  const walks = [
    { name: 'Tab goes into it', keys: [['Tab', 0], ['Tab', 1]] },
    { name: 'the arrows go round it',
      keys: [['ArrowDown', 0], ['ArrowDown', 1], ['ArrowUp', 0], ['ArrowUp', -1], ['ArrowDown', 0], ['End', -1], ['Home', 0]] },
  ];
  for (const m of menus) {
    for (const w of walks) {
      it(`${m.name}: ${w.name}, Escape hands the focus back to its trigger and Tab goes on past it`, async () => {
        const h = await pages.open({ viewport: m.viewport });
        assert.equal(await h.page.isVisible(m.trigger), true);
        const open = () => h.page.evaluate((sel) => document.querySelector(sel).classList.contains('open'), m.box);
        const ring = () => h.page.evaluate(focusRing);
        await h.page.click(m.trigger);
        assert.equal(await open(), true);
        for (const [key, index] of w.keys) {
          await h.page.keyboard.press(key);
          const entry = m.entries[index < 0 ? m.entries.length + index : index];
          assert.deepEqual(await ring(), { on: entry, ring: true, keys: true }, key);
        }
        await h.page.keyboard.press('Escape');
        assert.equal(await open(), false, 'Escape closes the menu');
        assert.deepEqual(await ring(), { on: m.trigger, ring: true, keys: true }, 'Escape');
        await h.page.keyboard.press('Tab');
        assert.deepEqual(await ring(), { on: m.next, ring: true, keys: true }, 'Tab after Escape');
        assert.deepEqual(await h.ipc(), []);
        await h.close();
      });
    }
  }
  // An entry that acts closes its menu and hands the focus to the menu's
  // trigger, ringed when the keyboard chose the entry, not when the mouse
  // did; a message it brings (a link that could not be opened) gives the
  // focus back there with its ring on Escape, and Tab goes on past the
  // trigger. The host's answer takes a moment: the page's clock moves on.
  const entryChoices = [
    { menu: menus[0], entry: 'button.header-link.forumLink', down: 3, sends: { cmd: 'open_url', url: 'https://forum.example.test' } },
    { menu: menus[1], entry: '#lang-dropdown-panel [data-lang="uk"]', down: 2, sends: { cmd: 'set_language', code: 'uk' } },
  ];
  const hands = [
    { name: 'Enter', keys: true, async choose(h, c) {
      await h.page.focus(c.menu.trigger);
      await h.page.keyboard.press('Enter');
      for (let i = 0; i < c.down; i++) await h.page.keyboard.press('ArrowDown');
      assert.equal(await h.page.evaluate((sel) => document.activeElement === document.querySelector(sel), c.entry), true);
      await h.page.keyboard.press('Enter');
    } },
    { name: 'a click', keys: false, async choose(h, c) {
      await h.page.click(c.menu.trigger);
      await h.page.click(c.entry);
    } },
  ];
  for (const c of entryChoices) {
    for (const hand of hands) {
      it(`${c.menu.name}: an entry chosen with ${hand.name} hands the focus to the trigger, also from the message it brings`, async () => {
        const h = await pages.open({ viewport: c.menu.viewport, clock: NOW });
        const open = () => h.page.evaluate((sel) => document.querySelector(sel).classList.contains('open'), c.menu.box);
        const ring = () => h.page.evaluate(focusRing);
        await hand.choose(h, c);
        assert.deepEqual(await h.ipc(), [c.sends]);
        assert.equal(await open(), false, 'the entry closes the menu');
        assert.deepEqual(await ring(), { on: c.menu.trigger, ring: hand.keys, keys: hand.keys }, 'the entry acted');
        await h.page.clock.runFor(1000);
        await h.clearIpc();
        await h.patch({ modal: MESSAGE });
        await h.page.keyboard.press('Escape');
        assert.deepEqual(await h.ipc(), [{ cmd: 'modal_secondary' }]);
        await h.patch({ modal: { visible: false } });
        assert.deepEqual(await ring(), { on: c.menu.trigger, ring: true, keys: true }, 'the message closed');
        await h.page.keyboard.press('Tab');
        assert.deepEqual(await ring(), { on: c.menu.next, ring: true, keys: true }, 'Tab after the message');
        await h.close();
      });
    }
  }

  it('a message that came over an open menu gives the focus to its trigger once the menu has closed behind it', async () => {
    const m = menus[0];
    const h = await pages.open({ viewport: m.viewport, clock: NOW });
    await h.page.click(m.trigger);
    await h.page.keyboard.press('ArrowDown');
    await h.patch({ modal: MESSAGE });
    await h.page.click('#app-modal-primary');
    assert.equal(await h.page.evaluate((sel) => document.querySelector(sel).classList.contains('open'), m.box), false,
      'a click in the message closes the menu');
    await h.patch({ modal: { visible: false } });
    assert.deepEqual(await h.page.evaluate(focusRing), { on: m.trigger, ring: false, keys: false });
    await h.close();
  });
});
