// The featured-servers aside: rows, badges, titles, countdowns with a fixed
// clock, the weekly bonus, the failure text and the link clicks.
'use strict';
const assert = require('node:assert/strict');
const { describe, it, pageFixture, fullBoot, langCatalog } = require('./harness');

const en = langCatalog().en;
const ru = langCatalog().ru;
const NOW = Date.parse('2025-03-10T12:00:00Z');
const iso = (ms) => new Date(ms).toISOString();
const SEC = 1000;
const DAY = 86400 * SEC;

const pages = pageFixture();

function openAt(options) {
  return pages.open(Object.assign({ clock: NOW }, options, { boot: (options && options.boot) || {} }));
}

async function timers(h) {
  return h.page.evaluate(() => Array.from(document.querySelectorAll('#home-hero-stack .mmorpg-server-row__timer')).map((e) => e.textContent));
}

describe('panel states', () => {
  it('a boot with the panel shows the empty aside; a boot without it hides the aside and stops the countdown', async () => {
    const h = await openAt();
    assert.equal(await h.isHidden('#server-panel'), false);
    assert.equal(await h.page.evaluate(() => document.getElementById('home-hero-stack').children.length), 0);
    await h.patch({ homeHeroServers: { rows: [{ secondaries: [{ type: 'starts_at', caption: 'In', countdown_to_iso: iso(NOW + 60 * SEC) }] }] } });
    assert.notEqual(await h.page.evaluate(() => window.__homeHeroTimerId), null);
    await h.boot(fullBoot({ serverPanel: false }));
    assert.equal(await h.isHidden('#server-panel'), true);
    assert.equal(await h.page.evaluate(() => window.__homeHeroTimerId), null);
    const before = await timers(h);
    await h.page.clock.runFor(3000);
    assert.deepEqual(await timers(h), before);
    // A later answer shows the aside in any case.
    await h.patch({ homeHeroServers: { rows: [{ display: { name: 'Back' } }] } });
    assert.equal(await h.isHidden('#server-panel'), false);
    await h.close();
  });

  const failures = [
    { name: 'an empty row list', data: { rows: [] }, text: en.launcherHeroServersUnavailable },
    { name: 'rows that are not a list', data: { rows: { a: 1 } }, text: en.launcherHeroServersUnavailable },
    { name: 'no rows at all', data: {}, text: en.launcherHeroServersUnavailable },
    { name: 'a failure with an empty message', data: { fetchError: true, message: '' }, text: en.launcherHeroServersUnavailable },
    { name: 'a failure with its message', data: { fetchError: true, message: 'Down <now>', rows: [{}] }, text: 'Down <now>' },
  ];
  for (const c of failures) {
    it(`${c.name} shows "${c.text}" and starts no timer`, async () => {
      const h = await openAt({ boot: { serverPanel: false } });
      await h.patch({ homeHeroServers: c.data });
      const s = await h.page.evaluate(() => ({
        blocks: Array.from(document.querySelectorAll('#home-hero-stack > *')).map((e) => [e.className, e.textContent]),
        timer: window.__homeHeroTimerId,
        hidden: [document.getElementById('server-panel').hidden, document.getElementById('server-panel-hero-wrap').hidden],
      }));
      assert.deepEqual(s, { blocks: [['home-hero-fetch-error', c.text]], timer: null, hidden: [false, false] });
      await h.close();
    });
  }
});

describe('rows', () => {
  it('are written with their classes, icon, badge, secondaries and escaped texts', async () => {
    const h = await openAt();
    await h.patch({ homeHeroServers: { rows: [
      { href: 'https://s.test/a', icon_class: 'fa-solid fa-dragon" onclick="x', status: 'main', status_label: '<i>Main</i>', badge_pulse: true,
        display: { name: ' Aurora ', rate: ' x5 ' },
        secondaries: [{ type: 'running_days', caption: 'Day <3>' }, null, { type: 'lang', text: 'EN' }, { type: 'chronicle', text: 'C4' },
          { type: 'unknown', text: 'skip' }, { type: 'starts_at', caption: 'Opens', countdown_to_iso: iso(NOW + 59 * SEC) }] },
      null,
    ] } });
    const rows = await h.page.evaluate(() => Array.from(document.querySelectorAll('#home-hero-stack .home-hero__mmorpg-panel')).map((p) => {
      const a = p.querySelector('.home-hero__mmorpg-list > a.server-list-item--link.mmorpg-server-row');
      return {
        glow: !!p.querySelector('.home-hero__mmorpg-panel-glow'),
        href: a.getAttribute('href'),
        accent: !!a.querySelector('.mmorpg-server-row__accent'),
        icon: a.querySelector('.mmorpg-server-row__icon i').className,
        title: a.querySelector('.mmorpg-server-row__body .mmorpg-server-row__title').innerHTML,
        metas: Array.from(a.querySelectorAll('.mmorpg-server-row__meta')).map((m) => [m.className, m.textContent]),
        badge: [a.querySelector('.mmorpg-server-row__badge').className, a.querySelector('.mmorpg-server-row__badge').textContent],
        injected: !!a.getAttribute('onclick') || a.querySelectorAll('.mmorpg-server-row__badge i').length,
      };
    }));
    assert.deepEqual(rows, [
      {
        glow: true, href: 'https://s.test/a', accent: true, icon: 'fa-solid fa-dragon" onclick="x',
        title: 'Aurora <span class="mmorpg-server-row__rate">x5</span>',
        metas: [['mmorpg-server-row__meta', 'Day <3>'], ['mmorpg-server-row__meta', 'EN'], ['mmorpg-server-row__meta', 'C4'],
          ['mmorpg-server-row__meta mmorpg-server-row__meta--countdown', 'Opens 00:00:59']],
        badge: ['mmorpg-server-row__badge mmorpg-server-row__badge--main mmorpg-server-row__badge--pulse-new', '<i>Main</i>'],
        injected: 0,
      },
      { glow: true, href: '#', accent: true, icon: 'fa-solid fa-server', title: '', metas: [],
        badge: ['mmorpg-server-row__badge mmorpg-server-row__badge--active', ''], injected: 0 },
    ]);
    await h.close();
  });

  const badges = [
    ['MAIN', 'main'], ['new', 'new'], ['Active', 'active'], ['soon', 'soon'], ['OBT', 'obt'], ['beta', 'active'],
    [undefined, 'active'], [null, 'active'], ['constructor', 'active'], [7, 'active'],
  ];
  it('map the status to its badge kind in any letter case', async () => {
    const h = await openAt();
    await h.patch({ homeHeroServers: { rows: badges.map(([status]) => ({ status })) } });
    const kinds = await h.page.evaluate(() => Array.from(document.querySelectorAll('.mmorpg-server-row__badge'))
      .map((b) => b.className.replace('mmorpg-server-row__badge mmorpg-server-row__badge--', '')));
    assert.deepEqual(kinds, badges.map(([, kind]) => kind));
    await h.close();
  });

  const titles = [
    [{ single_label: ' Solo ', name: 'N', rate: 'R' }, 'Solo'],
    [{ single_label: '  ', name: 'N', rate: 'R' }, 'N <span class="mmorpg-server-row__rate">R</span>'],
    [{ rate: 'x10' }, '<span class="mmorpg-server-row__rate">x10</span>'],
    [{ name: 'Only', rate: '   ' }, 'Only'],
    [{ name: '<b>' }, '&lt;b&gt;'],
    [undefined, ''],
    ['text', ''],
  ];
  it('build the title from display', async () => {
    const h = await openAt();
    await h.patch({ homeHeroServers: { rows: titles.map(([display]) => ({ display })) } });
    const got = await h.page.evaluate(() => Array.from(document.querySelectorAll('.mmorpg-server-row__title')).map((e) => e.innerHTML));
    assert.deepEqual(got, titles.map(([, html]) => html));
    await h.close();
  });

  const clicks = [
    { name: 'a row with a link opens it in the browser', href: '  https://s.test/x  ', sent: [{ cmd: 'open_url', url: 'https://s.test/x' }] },
    { name: 'a row linking to # does nothing', href: '#', sent: [] },
    { name: 'a row with an empty link does nothing', href: '', sent: [] },
    { name: 'a row without a link does nothing', href: undefined, sent: [] },
  ];
  for (const c of clicks) {
    it(c.name, async () => {
      const h = await openAt();
      await h.patch({ homeHeroServers: { rows: [{ href: c.href, display: { name: 'Row' } }] } });
      await h.clearIpc();
      await h.page.click('.mmorpg-server-row__title');
      await h.page.click('.mmorpg-server-row__title', { button: 'middle' });
      assert.deepEqual(await h.ipc(), c.sent);
      assert.equal(await h.page.evaluate(() => location.href), 'http://launcher.test/');
      await h.close();
    });
  }
});

describe('countdowns', () => {
  const starts = [
    { name: '90,061 s ahead', at: NOW + 90061 * SEC, text: '1д 01:01:01' },
    { name: '59 s ahead', at: NOW + 59 * SEC, text: '00:00:59' },
    { name: '59.9 s ahead (rounded down)', at: NOW + 59900, text: '00:00:59' },
    { name: '12 days and 23:59:59 ahead', at: NOW + 12 * DAY + 86399 * SEC, text: '12д 23:59:59' },
    { name: 'exactly now', at: NOW, text: 'expired' },
    { name: 'in the past', at: NOW - 5 * SEC, text: 'expired' },
    { name: 'an unreadable date', at: 'soon-ish', text: '' },
  ];
  it('count down to a start in the page language, every second', async () => {
    const h = await openAt();
    await h.patch({ homeHeroServers: { rows: starts.map((c) => ({
      secondaries: [{ type: 'starts_at', caption: 'Opens', countdown_to_iso: typeof c.at === 'number' ? iso(c.at) : c.at }],
    })) } });
    const expected = starts.map((c) => (c.text === 'expired' ? en.launcherHeroCountdownExpired : c.text));
    assert.deepEqual(await timers(h), expected);
    await h.page.clock.runFor(1000);
    const later = await timers(h);
    assert.deepEqual([later[0], later[1]], ['1д 01:01:00', '00:00:58']);
    await h.patch({ setLang: 'ru' });
    assert.equal((await timers(h))[4], ru.launcherHeroCountdownExpired);
    await h.close();
  });

  const bonuses = [
    { name: 'the answer default', row: { bonus_timer: true }, answer: iso(NOW + 3600 * SEC), text: '01:00:00' },
    { name: 'its own date over the default', row: { bonus_timer: true, bonus_until_iso: iso(NOW + 2 * DAY) }, answer: iso(NOW + 3600 * SEC), text: '2д 00:00:00' },
    { name: 'a start 10 days back rolled to its next week', row: { bonus_timer: true, bonus_until_iso: iso(NOW - 10 * DAY) }, text: '4д 00:00:00' },
    { name: 'a start exactly now rolled a week on', row: { bonus_timer: true, bonus_until_iso: iso(NOW) }, text: '7д 00:00:00' },
    { name: 'a start more than 512 weeks back', row: { bonus_timer: true, bonus_until_iso: iso(NOW - 513 * 7 * DAY) }, text: 'expired' },
    { name: 'an unreadable date', row: { bonus_timer: true, bonus_until_iso: 'never' }, text: '' },
  ];
  for (const c of bonuses) {
    it(`the bonus countdown uses ${c.name}`, async () => {
      const h = await openAt({ boot: { langCode: 'ru' } });
      await h.patch({ homeHeroServers: { bonus_until_iso: c.answer, rows: [c.row] } });
      const meta = await h.page.evaluate(() => {
        const m = document.querySelector('.mmorpg-server-row__meta--bonus');
        return m ? [m.textContent, m.querySelector('.mmorpg-server-row__timer').hasAttribute('data-hero-bonus-until')] : null;
      });
      const text = c.text === 'expired' ? ru.launcherHeroCountdownExpired : c.text;
      assert.deepEqual(meta, [ru.launcherHeroBonusPrefix + ' ' + text, true]);
      await h.close();
    });
  }

  it("a language change retranslates the bonus prefix and the panel's own failure text at once", async () => {
    const uk = langCatalog().uk;
    const h = await openAt();
    const texts = () => h.page.evaluate(() => Array.from(document.querySelectorAll(
      '#home-hero-stack .mmorpg-server-row__meta--bonus, #home-hero-stack .home-hero-fetch-error')).map((e) => e.textContent));
    await h.patch({ homeHeroServers: { rows: [{ bonus_timer: true, bonus_until_iso: iso(NOW + 3600 * SEC) }] } });
    await h.patch({ setLang: 'ru' });
    assert.deepEqual(await texts(), [ru.launcherHeroBonusPrefix + ' 01:00:00']);
    const failures = [
      [{ rows: [] }, uk.launcherHeroServersUnavailable],
      // The host's failure answer carries the translation of the language it was sent in,
      // which may already be another than the page's.
      [{ fetchError: true, message: ru.launcherHeroServersUnavailable }, uk.launcherHeroServersUnavailable],
      [{ fetchError: true, message: langCatalog().el.launcherHeroServersUnavailable }, uk.launcherHeroServersUnavailable],
      [{ fetchError: true, message: 'Maintenance until 14:00' }, 'Maintenance until 14:00'],
    ];
    for (const [answer, after] of failures) {
      await h.patch({ setLang: 'ru' });
      await h.patch({ homeHeroServers: answer });
      await h.patch({ setLang: 'uk' });
      assert.deepEqual(await texts(), [after], JSON.stringify(answer));
    }
    await h.close();
  });

  it('shows no bonus line without a date or without the flag', async () => {
    const h = await openAt();
    await h.patch({ homeHeroServers: { rows: [{ bonus_timer: true }, { bonus_timer: false, bonus_until_iso: iso(NOW) }, { bonus_timer: 'yes', bonus_until_iso: iso(NOW) }] } });
    assert.equal(await h.page.evaluate(() => document.querySelectorAll('.mmorpg-server-row__meta--bonus').length), 0);
    assert.equal(await h.page.evaluate(() => window.__homeHeroTimerId), null);
    await h.close();
  });

  it('a new answer replaces the panel and restarts a single timer', async () => {
    const h = await openAt();
    const data = { rows: [{ secondaries: [{ type: 'starts_at', caption: 'In', countdown_to_iso: iso(NOW + 10 * SEC) }] }] };
    await h.patch({ homeHeroServers: data });
    await h.patch({ homeHeroServers: data });
    await h.page.clock.runFor(3000);
    assert.deepEqual(await timers(h), ['00:00:07']);
    // Stopping the current timer must stop every update: the first answer's timer is gone.
    await h.page.evaluate(() => window.clearInterval(window.__homeHeroTimerId));
    await h.page.clock.runFor(3000);
    assert.deepEqual(await timers(h), ['00:00:07']);
    await h.close();
  });
});
