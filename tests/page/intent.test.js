// One activation per intent: a double click (two clicks 80 ms apart on the
// same spot, as xdotool's --repeat 2 --delay 80 makes them) or a held key
// acts once, also when the host's answer has put another control on that
// spot in between (Cancel in the place of "Update game", the next dialog in
// the place of the one just answered, the page under a closed dialog). A
// moment later every click counts again.
'use strict';
const assert = require('node:assert/strict');
const { describe, it, pageFixture } = require('./harness');
const { NOW, newsFeed, heroServers, offerDialog: OFFER, messageDialog: LINK_FAILURE, mirrorFailureDialog: MIRROR_FAILURE } = require('./fixtures');

const pages = pageFixture();

// Every page here runs on the fake clock, standing still between the steps a
// test takes: the page's guard, the host's answers and the page's batched
// saves see only the time the test moves on, however long the machine takes
// between two presses.
function openPage(options) { return pages.open(Object.assign({ clock: NOW }, options)); }
const passTime = (h, ms) => h.page.clock.runFor(ms);

// Past the page's guard: a player's next deliberate click.
const A_MOMENT_MS = 650;
const BETWEEN_CLICKS_MS = 80;

// Answers the page's commands `delay` milliseconds later, as the launcher
// does: a check runs on (or, with `failsAtOnce`, ends at once, as one does
// without its manifest), Play's job ends at once, an answered dialog closes
// and the next one waiting shows, Save closes the settings.
function installHost(host) {
  const queue = (host.waiting || []).slice();
  const apply = (p) => window.LauncherUI.applyPatch(p);
  const ended = { updateRunning: false, statusText: 'Done' };
  window.ipc = {
    postMessage(text) {
      window.__ipcLog.push(text);
      const cmd = JSON.parse(text).cmd;
      setTimeout(() => {
        if (cmd === 'start_check') {
          apply({ updateRunning: true });
          if (host.failsAtOnce) apply(ended);
        }
        if (cmd === 'start_game') {
          apply({ updateRunning: true });
          apply(ended);
        }
        if (cmd === 'modal_primary' || cmd === 'modal_secondary') {
          apply({ modal: { visible: false } });
          if (queue.length) apply({ modal: queue.shift() });
        }
        if (cmd === 'save_settings' || cmd === 'close_settings') apply({ settings: { visible: false } });
      }, host.delay === undefined ? 5 : host.delay);
    },
  };
}

async function centre(h, selector) {
  const box = await h.page.locator(selector).first().boundingBox();
  assert.ok(box, selector + ' is not shown');
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function doubleClick(h, at) {
  await h.page.mouse.click(at.x, at.y);
  await passTime(h, BETWEEN_CLICKS_MS);
  await h.page.mouse.click(at.x, at.y);
  // The host's answer to a second command would be in by now.
  await passTime(h, 50);
}

// What the page sent, without the drag requests of presses on the bare page
// (the host drags only while the button is still held).
async function commands(h) { return (await h.ipc()).filter((m) => m.cmd !== 'start_drag'); }

async function shown(h, id) { return h.page.evaluate((i) => document.getElementById(i).style.display === 'flex', id); }

// A host that answers after the second click.
const SLOW_HOST_MS = 300;

const buttons = [
  { name: 'Play', target: '#btn-play-game', sent: [{ cmd: 'start_game' }],
    later: { sent: [{ cmd: 'start_game' }] } },
  { name: '"Update game", whose place Cancel takes', target: '#update-game-btn', sent: [{ cmd: 'start_check', full_scan: false }],
    check: async (h) => assert.equal(await h.isHidden('#cancel-download-btn'), false),
    // Cancel still works within a second.
    later: { target: '#cancel-download-btn', sent: [{ cmd: 'cancel_update' }] } },
  { name: '"Full file check" whose run ends at once', target: '#full-update-btn', host: { failsAtOnce: true },
    sent: [{ cmd: 'start_check', full_scan: true }], later: { sent: [{ cmd: 'start_check', full_scan: true }] } },
  { name: 'the offer\'s "Update launcher" with a dialog waiting behind it', target: '#app-modal-primary',
    setup: { modal: OFFER }, host: { waiting: [LINK_FAILURE] }, sent: [{ cmd: 'modal_primary' }],
    check: async (h) => {
      assert.equal(await h.text('#app-modal-title'), LINK_FAILURE.title, 'the next dialog stays open');
      assert.equal(await shown(h, 'app-modal'), true);
    },
    later: { sent: [{ cmd: 'modal_primary' }] } },
  { name: 'the offer\'s close button over a featured server', target: '#app-modal-close', viewport: { width: 800, height: 600 },
    setup: { homeHeroServers: heroServers, modal: OFFER }, sent: [{ cmd: 'modal_secondary' }],
    check: async (h) => assert.equal(await shown(h, 'app-modal'), false) },
  { name: 'a choice of the mirror failure dialog before the host has closed it', target: '#app-modal-mirror-extra button',
    setup: { modal: MIRROR_FAILURE }, host: { delay: SLOW_HOST_MS },
    sent: [{ cmd: 'set_update_server', url: '', rerun_check: true }, { cmd: 'modal_secondary' }] },
  { name: '"Download server", whose picker covers it', target: '#mirror-server-btn', sent: [],
    check: async (h) => assert.equal(await shown(h, 'mirror-picker-modal'), true, 'the picker stays open') },
  { name: 'the settings\' Save before the host has closed them', target: '#save-settings-btn', host: { delay: SLOW_HOST_MS },
    setup: { settings: { visible: true, maxDownloads: 6, cacheEnabled: true, langCode: 'en' } },
    sent: [{ cmd: 'save_settings', max_parallel_downloads: 6, cache_in_appdata: true, language: 'en' }] },
  { name: 'a header link', target: '.forumLink', sent: [{ cmd: 'open_url', url: 'https://forum.example.test' }] },
  { name: 'a featured server', target: '.mmorpg-server-row', setup: { homeHeroServers: heroServers },
    sent: [{ cmd: 'open_url', url: 'https://example.test/servers/aurora' }] },
  { name: 'a news card', target: '.news-item-clickable', open: '#news-toggle-btn',
    sent: [{ cmd: 'open_url', url: 'https://example.test/news/sunken-halls' }] },
];

describe('a double click acts once', () => {
  for (const b of buttons) {
    it(`on ${b.name}`, async () => {
      const h = await openPage({ boot: { newsFeedData: newsFeed }, viewport: b.viewport });
      await h.page.evaluate(installHost, b.host || {});
      if (b.setup) await h.patch(b.setup);
      if (b.open) await h.press(b.open);
      const at = await centre(h, b.target);
      await doubleClick(h, at);
      if (b.host && b.host.delay) await passTime(h, b.host.delay);
      assert.deepEqual(await commands(h), b.sent);
      if (b.check) await b.check(h);
      if (b.later) {
        await passTime(h, A_MOMENT_MS);
        await h.clearIpc();
        const again = await centre(h, b.later.target || b.target);
        await h.page.mouse.click(again.x, again.y);
        assert.deepEqual(await commands(h), b.later.sent, 'a click a moment later counts');
      }
      await h.close();
    });
  }
});

describe('a key acts once', () => {
  it('Enter twice on the offer answers the offer, not the dialog that follows it', async () => {
    const h = await openPage();
    await h.page.evaluate(installHost, { waiting: [LINK_FAILURE] });
    await h.patch({ modal: OFFER });
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'app-modal-primary');
    await h.page.keyboard.press('Enter');
    await passTime(h, BETWEEN_CLICKS_MS);
    assert.equal(await h.text('#app-modal-title'), LINK_FAILURE.title);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'app-modal-primary');
    await h.page.keyboard.press('Enter');
    await passTime(h, 50);
    assert.deepEqual(await commands(h), [{ cmd: 'modal_primary' }]);
    assert.equal(await shown(h, 'app-modal'), true);
    await passTime(h, A_MOMENT_MS);
    await h.page.keyboard.press('Enter');
    assert.deepEqual(await commands(h), [{ cmd: 'modal_primary' }, { cmd: 'modal_primary' }]);
    await h.close();
  });

  it('Escape twice closes the offer, not the dialog that follows it', async () => {
    const h = await openPage();
    await h.page.evaluate(installHost, { waiting: [LINK_FAILURE] });
    await h.patch({ modal: OFFER });
    await h.page.keyboard.press('Escape');
    await passTime(h, BETWEEN_CLICKS_MS);
    await h.page.keyboard.press('Escape');
    await passTime(h, 50);
    assert.deepEqual(await commands(h), [{ cmd: 'modal_secondary' }]);
    assert.equal(await h.text('#app-modal-title'), LINK_FAILURE.title);
    await h.close();
  });

  it('a held Enter on Play starts the game once', async () => {
    const h = await openPage();
    await h.page.evaluate(installHost, {});
    await h.page.focus('#btn-play-game');
    // The second and third presses come as the key's repeats, each a moment
    // after the one before.
    for (let i = 0; i < 3; i++) {
      await h.page.keyboard.down('Enter');
      await passTime(h, A_MOMENT_MS);
    }
    await h.page.keyboard.up('Enter');
    assert.deepEqual(await commands(h), [{ cmd: 'start_game' }]);
    await h.close();
  });
});
