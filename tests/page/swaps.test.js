// The keyboard where the window changes under it: a control that gives its
// place to another (Cancel for "Update game" and back) hands the focus to
// the one now there, ringed when a key pressed it; a header menu closes once
// the focus has left it; a control's tooltip follows its label; and the
// notice of a refused Play reads whole in every language at the default
// window size.
'use strict';
const assert = require('node:assert/strict');
const { describe, it, pageFixture, langCatalog, focusRing } = require('./harness');
const { NOW } = require('./fixtures');

const pages = pageFixture();
const catalog = langCatalog();
const LANGS = ['el', 'en', 'es', 'pt', 'ru', 'uk'];

// Every page here runs on the fake clock: the page's guard against a second
// activation and the host's answers see only the time a test moves on.
function openPage(options) { return pages.open(Object.assign({ clock: NOW }, options)); }
const passTime = (h, ms) => h.page.clock.runFor(ms);
const HOST_ANSWERS_MS = 5;
const WITHIN_THE_GUARD_MS = 80;
const A_MOMENT_MS = 650;

// The launcher's answers: a check runs until it is cancelled.
function installHost(delay) {
  const apply = (p) => window.LauncherUI.applyPatch(p);
  window.ipc = {
    postMessage(text) {
      window.__ipcLog.push(text);
      const cmd = JSON.parse(text).cmd;
      setTimeout(() => {
        if (cmd === 'start_check') apply({ updateRunning: true, statusText: 'Checking' });
        if (cmd === 'cancel_update') apply({ updateRunning: false, statusText: 'Cancelled' });
      }, delay);
    },
  };
}

const commands = async (h) => (await h.ipc()).filter((m) => m.cmd !== 'start_drag');

describe('the focus follows a control that takes the pressed one\'s place', () => {
  // How the player presses a control (a key acts where the focus is), or
  // `again` what they pressed last (a key, or a click on the same spot: the
  // second click of a double click); `ring`: whether the focus then shows
  // its ring.
  const key = (name) => ({ press: (h) => h.page.keyboard.press(name), again: (h) => h.page.keyboard.press(name) });
  const hands = [
    { name: 'Enter', ring: true, ...key('Enter') },
    { name: 'Space', ring: true, ...key(' ') },
    { name: 'a click', ring: false,
      press: async (h, selector) => {
        const box = await h.page.evaluate((sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        }, selector);
        h.lastClick = box;
        await h.page.mouse.click(box.x, box.y);
      },
      again: (h) => h.page.mouse.click(h.lastClick.x, h.lastClick.y) },
  ];
  // The pressed control, what it sends, and the one the focus goes to.
  const starts = [
    { name: '"Update game"', from: '#update-game-btn', sends: { cmd: 'start_check', full_scan: false } },
    { name: '"Full file check", which the check disables', from: '#full-update-btn', sends: { cmd: 'start_check', full_scan: true } },
  ];
  for (const s of starts) {
    for (const hand of hands) {
      it(`${hand.name} on ${s.name}: the focus goes to Cancel, and back to "Update game" once Cancel has acted`, async () => {
        const h = await openPage();
        await h.page.evaluate(installHost, HOST_ANSWERS_MS);
        await h.page.focus(s.from);
        await hand.press(h, s.from);
        await passTime(h, HOST_ANSWERS_MS * 2);
        assert.deepEqual(await commands(h), [s.sends]);
        assert.deepEqual(await h.page.evaluate(focusRing), { on: '#cancel-download-btn', ring: hand.ring, keys: hand.ring }, 'the check runs');
        assert.equal(await h.attr('#cancel-download-btn', 'title'), 'Cancel', 'Cancel\'s tooltip');

        // The same key again at once is the same intent: Cancel takes no
        // press within the page's guard, and one a moment later.
        await passTime(h, WITHIN_THE_GUARD_MS);
        await hand.again(h);
        await passTime(h, HOST_ANSWERS_MS * 2);
        assert.deepEqual(await commands(h), [s.sends], 'a second press at once');
        if (hand.ring) assert.deepEqual(await h.page.evaluate(focusRing), { on: '#cancel-download-btn', ring: true, keys: true });
        await passTime(h, A_MOMENT_MS);
        await hand.press(h, '#cancel-download-btn');
        await passTime(h, HOST_ANSWERS_MS * 2);
        assert.deepEqual(await commands(h), [s.sends, { cmd: 'cancel_update' }], 'a press a moment later');
        assert.deepEqual(await h.page.evaluate(focusRing), { on: '#update-game-btn', ring: hand.ring, keys: hand.ring }, 'the check has ended');
        assert.equal(await h.attr('#update-game-btn', 'title'), 'Update game', '"Update game"\'s tooltip');

        // Tab goes on from the slot, not from the top of the window.
        await h.page.keyboard.press('Tab');
        assert.deepEqual(await h.page.evaluate(focusRing), { on: '#details-panel-toggle', ring: true, keys: true }, 'Tab');
        await h.close();
      });
    }
  }

  it('a swap while the focus is elsewhere leaves the focus where it is', async () => {
    const h = await openPage();
    await h.page.focus('#btn-play-game');
    await h.patch({ updateRunning: true });
    await h.patch({ updateRunning: false });
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'btn-play-game');
    await h.close();
  });

  // A control that swaps its label swaps its tooltip with it, in every language.
  for (const lang of LANGS) {
    it(`${lang}: each control of the update slot has the tooltip of what it does now`, async () => {
      const h = await openPage({ boot: { langCode: lang } });
      const tr = (key) => catalog[lang][key] || catalog.en[key];
      const slot = () => h.page.evaluate(() => ['update-game-btn', 'cancel-download-btn'].map((id) => {
        const el = document.getElementById(id);
        return el.hidden ? null : { label: el.textContent.trim(), title: el.title };
      }).filter(Boolean));
      assert.deepEqual(await slot(), [{ label: tr('startUpdateGame'), title: tr('startUpdateGame') }]);
      await h.patch({ updateRunning: true });
      assert.deepEqual(await slot(), [{ label: tr('launcherCancelUpdate'), title: tr('launcherCancelUpdate') }]);
      await h.patch({ updateRunning: false });
      assert.deepEqual(await slot(), [{ label: tr('startUpdateGame'), title: tr('startUpdateGame') }]);
      await h.close();
    });
  }
});

describe('a header menu closes once the focus has left it', () => {
  // Each menu: its box, its trigger, the number of its entries, and the
  // controls before and after it (at 560 × 400 the links fold into "•••").
  const menus = [
    { name: '"•••"', viewport: { width: 560, height: 400 }, box: '#header-more', trigger: '#header-more-trigger',
      entries: 7, before: '#header-more-trigger', next: '#lang-dropdown-trigger' },
    { name: 'the language drop-down', box: '#header-lang-dropdown', trigger: '#lang-dropdown-trigger',
      entries: 3, before: '#social-discord', next: '#win-minimize' },
  ];
  for (const m of menus) {
    for (const back of [false, true]) {
      it(`${m.name}: ${back ? 'Shift+Tab from its trigger' : 'Tab past its last entry'} closes it`, async () => {
        const h = await openPage({ viewport: m.viewport });
        const open = () => h.page.evaluate((sel) => document.querySelector(sel).classList.contains('open'), m.box);
        await h.page.click(m.trigger);
        assert.equal(await open(), true);
        if (back) {
          // "•••" is the window's first control: Shift+Tab goes round to the last.
          await h.page.keyboard.press('Shift+Tab');
          const expected = m.before === m.trigger ? '#mirror-server-btn' : m.before;
          assert.deepEqual(await h.page.evaluate(focusRing), { on: expected, ring: true, keys: true });
        } else {
          for (let i = 0; i < m.entries; i++) {
            await h.page.keyboard.press('Tab');
            assert.equal(await open(), true, `entry ${i + 1}: the menu stays open while the focus is in it`);
          }
          await h.page.keyboard.press('Tab');
          assert.deepEqual(await h.page.evaluate(focusRing), { on: m.next, ring: true, keys: true });
        }
        assert.equal(await open(), false, 'the menu has closed');
        assert.deepEqual(await commands(h), []);
        await h.close();
      });
    }
  }

  it('the language menu closed by Tab no longer covers the first featured server', async () => {
    const { heroServers } = require('./fixtures');
    const h = await openPage();
    await h.patch({ homeHeroServers: heroServers });
    await h.page.click('#lang-dropdown-trigger');
    // Where the open menu lies over the row: the middle of the two boxes' overlap.
    const spot = await h.page.evaluate(() => {
      const a = document.getElementById('lang-dropdown-panel').getBoundingClientRect();
      const b = document.querySelector('.mmorpg-server-row').getBoundingClientRect();
      const left = Math.max(a.left, b.left), right = Math.min(a.right, b.right);
      const top = Math.max(a.top, b.top), bottom = Math.min(a.bottom, b.bottom);
      return right > left && bottom > top ? { x: (left + right) / 2, y: (top + bottom) / 2 } : null;
    });
    assert.ok(spot, 'the open menu lies over the first featured server');
    const rowAt = () => h.page.evaluate((p) => document.querySelector('.mmorpg-server-row').contains(document.elementFromPoint(p.x, p.y)), spot);
    assert.equal(await rowAt(), false, 'the open menu covers the row');
    for (let i = 0; i < 4; i++) await h.page.keyboard.press('Tab');
    assert.equal(await rowAt(), true, 'the row is uncovered');
    await h.close();
  });
});

describe('the notice of a refused Play reads whole', () => {
  // The lines of the activity line's text, and the parts of it outside the
  // box it is shown in (cut off or past its last line).
  function activityText() {
    const el = document.getElementById('launcher-bottom-activity');
    const box = el.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(el);
    const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0.5);
    const cut = rects.filter((r) => r.left < box.left - 0.5 || r.right > box.right + 0.5 ||
      r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5).length;
    const overflow = el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5;
    return { text: el.textContent, cut, overflow };
  }
  // Where the line has no text it takes no room, however many lines it may take.
  for (const [width, height] of [[400, 300], [640, 400], [800, 500], [1200, 750]]) {
    it(`${width} × ${height}: an empty activity line takes no room`, async () => {
      const h = await openPage({ viewport: { width, height } });
      await h.patch({ statusText: '' });
      assert.equal(await h.page.evaluate(() => document.getElementById('launcher-bottom-activity').getClientRects().length), 0);
      await h.close();
    });
  }
  for (const lang of LANGS) {
    for (const panel of [true, false]) {
      it(`1200 × 750, ${lang}, ${panel ? 'with' : 'without'} the featured servers`, async () => {
        const h = await openPage({ boot: { langCode: lang, serverPanel: panel } });
        const notice = catalog[lang].launcherClientStartedMomentsAgo;
        assert.ok(notice, lang + ' has the notice');
        await h.patch({ statusText: notice });
        await h.page.evaluate(() => document.fonts.ready);
        assert.deepEqual(await h.page.evaluate(activityText), { text: notice, cut: 0, overflow: false });
        await h.close();
      });
    }
  }
});
