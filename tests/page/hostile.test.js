// Feed items, featured-server rows and patch values that are valid JSON but
// not the shapes the page expects: no such value may stop boot part-way or
// keep a later patch from being applied, and no column may stay on its
// loading text. The values reach the page as the host sends them: as JSON
// text run as a script, so a "__proto__" member really sets the prototype.
'use strict';
const assert = require('node:assert/strict');
const { describe, it, pageFixture, fullBoot, langCatalog } = require('./harness');

const en = langCatalog().en;
const ru = langCatalog().ru;
const NOW = Date.parse('2025-03-10T12:00:00Z');

const pages = pageFixture();

// JSON texts a parser accepts; String() throws on the first four, and
// encodeURIComponent on the lone surrogates.
const HOSTILE = [
  ['an object whose toString is a number', '{"toString":1}'],
  ['an object whose toString and valueOf are no functions', '{"toString":{},"valueOf":[]}'],
  ['an object without a prototype', '{"__proto__":null,"id":"x"}'],
  ['an object whose prototype has a toString that is no function', '{"__proto__":{"toString":1}}'],
  ['a lone high surrogate', '"\\ud800"'],
  ['a lone low surrogate inside a text', '"a\\udfffb"'],
  ['a list holding such values', '[1,{"toString":1},"\\ud800",null]'],
  ['nested lists', '[[[[["deep"]]]]]'],
  ['a large number', '1e308'],
  ['true', 'true'],
  ['an empty object', '{}'],
  ['null', 'null'],
];

const NEWS_MEMBERS = ['id', 'name', 'title', 'subject', 'description', 'text', 'body', 'content', 'date', 'published_at', 'time', 'link'];
const CHANGELOG_MEMBERS = ['id', 'date', 'title', 'body', 'description', 'footer'];

// One item per member holding the value, between two ordinary items.
function feedWith(v, members, prefix) {
  return [{ id: prefix + '-first', title: 'Good first' }]
    .concat(members.map((m) => ({ [m]: v })))
    .concat([v, { id: prefix + '-last', title: 'Good last' }]);
}

function rowsWith(v) {
  const rows = [
    { href: v }, { icon_class: v }, { status: v }, { status_label: v }, { badge_pulse: v }, { display: v },
    { display: { single_label: v } }, { display: { name: v, rate: 'x1' } }, { display: { name: 'N', rate: v } },
    { secondaries: v }, { secondaries: [v] }, { secondaries: [{ type: v, caption: 'c' }] },
    { secondaries: [{ type: 'running_days', caption: v }] }, { secondaries: [{ type: 'lang', text: v }] },
    { secondaries: [{ type: 'chronicle', text: v }] },
    { secondaries: [{ type: 'starts_at', caption: v, countdown_to_iso: v }] },
    { bonus_timer: true, bonus_until_iso: v }, { bonus_timer: v }, v,
  ];
  rows.push({ display: { name: 'Good row' }, secondaries: [{ type: 'starts_at', caption: 'In', countdown_to_iso: new Date(NOW + 59000).toISOString() }] });
  return rows;
}

// The script the host runs for a boot or patch object holding the value.
function script(fn, obj) { return `window.LauncherUI.${fn}(${JSON.stringify(obj)});`; }

async function bootState(h) {
  return h.page.evaluate(() => ({
    play: document.getElementById('btn-play-game') && document.getElementById('btn-play-game').textContent.trim(),
    news: Array.from(document.querySelectorAll('#news-container .news-item-title')).map((e) => e.textContent)
      .filter((x) => x.startsWith('Good')),
    changelog: Array.from(document.querySelectorAll('#changelog-container .changelog-title')).map((e) => e.textContent)
      .filter((x) => x.startsWith('Good')),
    mirrorButton: !document.getElementById('mirror-server-btn').hidden,
    aside: !document.getElementById('server-panel').hidden,
    strip: document.getElementById('status-strip-text').textContent,
  }));
}

// After the bad values, a patch like the one a saved settings dialog gets:
// every key of it must take effect.
async function assertLaterPatchApplies(h) {
  await h.patch({ settings: { visible: true, maxDownloads: 4, cacheEnabled: true, langCode: 'en' } });
  await h.patch({ logText: 'Saved', setLang: 'ru', settings: { visible: false }, statusText: 'Settings saved' });
  const s = await h.page.evaluate(() => ({
    lang: document.getElementById('lang-dropdown-current').textContent,
    play: document.getElementById('btn-play-game').textContent.trim(),
    dialog: document.getElementById('settings-modal').style.display,
    // The activity line may still name a file label a patch gave before.
    activity: document.getElementById('launcher-bottom-activity').textContent.split(' · ')[0],
    updateButton: document.getElementById('update-game-btn').textContent.trim(),
  }));
  assert.deepEqual(s, { lang: 'RU', play: ru.launcherPlay, dialog: 'none', activity: 'Settings saved', updateButton: ru.startUpdateGame });
}

describe('hostile values in the feeds', () => {
  for (const [name, json] of HOSTILE) {
    it(`${name} in any news or changelog member leaves boot and later patches complete`, async () => {
      const v = JSON.parse(json);
      const h = await pages.open({ boot: false });
      await h.run(script('boot', fullBoot({
        newsFeedData: feedWith(v, NEWS_MEMBERS, 'n'),
        changelogFeedData: feedWith(v, CHANGELOG_MEMBERS, 'c'),
      })));
      assert.deepEqual(await bootState(h), {
        play: en.launcherPlay, news: ['Good last', 'Good first'], changelog: ['Good last', 'Good first'],
        mirrorButton: true, aside: true, strip: '0% · -- / --',
      });
      // Every card carries a fingerprint that reads back as URI-encoded text.
      const fps = await h.page.evaluate(() => Array.from(document.querySelectorAll('[data-feed-fpid]'))
        .map((e) => decodeURIComponent(e.getAttribute('data-feed-fpid'))));
      assert.equal(fps.length, NEWS_MEMBERS.length + CHANGELOG_MEMBERS.length + 4 + (v !== null && typeof v === 'object' && !Array.isArray(v) ? 2 : 0));
      await assertLaterPatchApplies(h);
      await h.close();
    });
  }

  it('a lone surrogate in an id gives a fingerprint the host can read, and the card is marked seen', async () => {
    const h = await pages.open({ boot: false });
    await h.run(script('boot', fullBoot({ newsFeedData: [{ id: 'x\ud800', title: 'Odd id' }, { id: 'ok', title: 'Plain' }] })));
    assert.deepEqual(await h.page.evaluate(() => window.__feedSeenLastNewsIds), ['n:id:x\ufffd', 'n:id:ok']);
    await h.press('#news-toggle-btn');
    await h.page.waitForFunction(() => document.getElementById('news-unread-badge').textContent === '');
    await h.page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    const raw = (await h.rawIpc()).filter((m) => m.includes('feed_seen_save'));
    assert.ok(raw.length > 0);
    for (const text of raw) {
      assert.doesNotMatch(text, /\\ud[89a-f]/i, 'no lone surrogate reaches the host');
      assert.deepEqual(JSON.parse(text).payload.news, { 'n:id:x\ufffd': 1, 'n:id:ok': 1 });
    }
    await h.close();
  });

  it('a failure inside one column leaves the rest of boot and of later patches applied', async () => {
    const h = await pages.open({ boot: false });
    // An engine whose IntersectionObserver fails: every rendering of a column then fails at its end.
    await h.page.evaluate(() => {
      window.__realIO = window.IntersectionObserver;
      window.IntersectionObserver = function () { throw new Error('observer unavailable'); };
    });
    try {
      await h.boot(fullBoot({
        newsFeedData: [{ id: 'a', title: 'Good first' }], changelogFeedData: [{ id: 'b', title: 'Good last' }],
      }));
      assert.deepEqual(await bootState(h), {
        play: en.launcherPlay, news: ['Good first'], changelog: ['Good last'], mirrorButton: true, aside: true, strip: '0% · -- / --',
      });
      await assertLaterPatchApplies(h);
    } finally {
      await h.page.evaluate(() => { window.IntersectionObserver = window.__realIO; });
    }
    // The page reports what failed; nothing else went wrong.
    assert.ok(h.errors.length > 0);
    assert.deepEqual(h.errors.filter((e) => !/launcher page:.*observer unavailable/s.test(e)), []);
    h.errors.length = 0;
    await h.close();
  });
});

describe("hostile values in a feed the page fetches itself", () => {
  const URL_NEWS = 'http://feeds.test/news.json';
  const URL_LOG = 'http://feeds.test/changelog.json';

  it('are rendered like the host\'s, never leaving the loading text', async () => {
    // Raw JSON as a server might send it, lone surrogates and all.
    const news = '[{"id":"\\ud800","title":{"toString":1}},{"title":"\\udc00 odd"},{"id":"g","title":"Good"}]';
    const log = '{"changelog":{"en":[{"id":{"toString":1},"body":["\\ud800",{"toString":1}]},{"id":"g","title":"Good"}]}}';
    const h = await pages.open({ boot: { newsFeedUrl: URL_NEWS, changelogFeedUrl: URL_LOG },
      serve: { [URL_NEWS]: { body: news }, [URL_LOG]: { body: log } } });
    await h.page.waitForFunction(() => !document.querySelector('.feed-state--loading'));
    // Texts are compared as JSON, which keeps a lone surrogate as its escape.
    const s = await h.page.evaluate(() => JSON.stringify({
      news: Array.from(document.querySelectorAll('#news-container .news-item-title')).map((e) => e.textContent),
      changelog: Array.from(document.querySelectorAll('#changelog-container .changelog-title')).map((e) => e.textContent),
    }));
    assert.deepEqual(JSON.parse(s), { news: ['Good', '\udc00 odd', '[object Object]'], changelog: ['Good', ''] });
    assert.match(s, /\\udc00 odd/);
    await assertLaterPatchApplies(h);
    await h.close();
  });

  it('a fetch that never ends shows the load error after its time limit and drops a late answer', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    const h = await pages.open({ clock: NOW, boot: { langCode: 'ru', newsFeedUrl: URL_NEWS },
      serve: { [URL_NEWS]: { body: [{ id: 'late', title: 'Late' }], gate } } });
    assert.equal(await h.text('#news-container'), ru.newsLoading);
    await h.page.clock.runFor(15000);
    assert.equal(await h.text('#news-container'), ru.newsLoading);
    await h.page.clock.runFor(1000);
    assert.equal(await h.text('#news-container'), ru.newsLoadErrorTitle + ru.newsLoadErrorText);
    // The page gave the request up: the late answer has nowhere to go.
    release();
    await gate;
    await h.page.clock.runFor(100);
    assert.equal(await h.text('#news-container'), ru.newsLoadErrorTitle + ru.newsLoadErrorText);
    await h.close();
  });

  it('an answer that arrives after a new boot does not replace that boot\'s feed', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    const h = await pages.open({ boot: { newsFeedUrl: URL_NEWS },
      serve: { [URL_NEWS]: { body: [{ id: 'old', title: 'From the first boot' }], gate } } });
    await h.boot(fullBoot({ newsFeedData: [{ id: 'new', title: 'From the second boot' }] }));
    // The page has read the answer once it parses the answer's text; what it
    // does with it follows in the same task.
    await h.page.evaluate(() => {
      const parse = JSON.parse;
      JSON.parse = function (text) {
        const value = parse.apply(this, arguments);
        if (String(text).includes('From the first boot')) {
          JSON.parse = parse;
          window.__lateAnswerRead = true;
        }
        return value;
      };
    });
    release();
    await h.page.waitForFunction(() => window.__lateAnswerRead === true);
    assert.deepEqual(await h.page.evaluate(() => Array.from(document.querySelectorAll('#news-container .news-item-title'))
      .map((e) => e.textContent)), ['From the second boot']);
    assert.deepEqual(h.served, [URL_NEWS]);
    await h.close();
  });
});

describe('hostile values in the featured-servers panel', () => {
  for (const [name, json] of HOSTILE) {
    it(`${name} in any row member still replaces the whole panel`, async () => {
      const v = JSON.parse(json);
      const h = await pages.open({ clock: NOW });
      await h.patch({ homeHeroServers: { rows: [{ display: { name: 'Old row' }, bonus_timer: true, bonus_until_iso: new Date(NOW).toISOString() }] } });
      await h.run(script('applyPatch', { homeHeroServers: { rows: rowsWith(v), bonus_until_iso: v, message: v } }));
      const panel = () => h.page.evaluate(() => ({
        rows: document.querySelectorAll('#home-hero-stack .mmorpg-server-row').length,
        titles: Array.from(document.querySelectorAll('.mmorpg-server-row__title')).map((e) => e.textContent)
          .filter((x) => /row/.test(x)),
        timer: window.__homeHeroTimerId !== null,
        goodTimer: Array.from(document.querySelectorAll('.mmorpg-server-row__timer')).map((e) => e.textContent).filter((x) => /^00:00/.test(x)),
      }));
      let s = await panel();
      assert.deepEqual(s, { rows: rowsWith(v).length, titles: ['Good row'], timer: true, goodTimer: ['00:00:59'] });
      await h.page.clock.runFor(2000);
      s = await panel();
      assert.deepEqual(s.goodTimer, ['00:00:57']);
      // A failure answer, whatever its message, and a later good answer replace it again.
      await h.run(script('applyPatch', { homeHeroServers: { fetchError: true, message: v } }));
      assert.equal(await h.page.evaluate(() => document.querySelectorAll('#home-hero-stack > .home-hero-fetch-error').length), 1);
      await h.patch({ homeHeroServers: { rows: [{ display: { name: 'Next row' } }] } });
      assert.deepEqual((await panel()).titles, ['Next row']);
      await h.close();
    });
  }

});

describe('hostile values in patches and boot', () => {
  const patchWith = (v) => ({
    statusText: v, logText: v, fileLabel: v, speedLabel: v, downloadedLabel: v, filesCount: v, fileProgress: v, totalProgress: v,
    activeFiles: [v, { path: v, percent: v, downloaded_text: v, speed_text: v, size_text: v }],
    modal: { visible: true, title: v, message: v, hint: v, primary: v, secondary: v, mirrorChoices: [v, { name: v, url: v }, { name: 'Ok', url: 'https://ok.test' }] },
    settings: { visible: true, maxDownloads: v, cacheEnabled: v, langCode: v },
    mirrorActiveUrl: v, mirrorPreferredUrl: v, syncHeaderLang: v, setLang: v,
  });
  const bootWith = (v) => ({
    projectTitle: v, versionText: v, langCode: v, mirrorPreferredUrl: v, mirrorActiveUrl: v, feedSeen: { news: v, changelog: { 'c:id:x': v } },
    updateMirrors: [v, { name: v, url: 'https://a.test' }, { name: 'B', url: 'https://b.test' }],
    urls: { account: v, discord: v, donate: v, forum: v, register: v, support: v, telegram: v },
    newsFeedData: [{ id: 'g', title: 'Good first' }], changelogFeedData: [{ id: 'g', title: 'Good last' }],
  });
  it('every key of a patch or of boot takes any value and the rest still applies', async () => {
    const h = await pages.open({ boot: false });
    for (const [, json] of HOSTILE) {
      const v = JSON.parse(json);
      await h.run(script('boot', fullBoot(bootWith(v))));
      const s = await bootState(h);
      assert.deepEqual([s.play, s.news, s.changelog, s.mirrorButton], [en.launcherPlay, ['Good first'], ['Good last'], true], json);
      await h.run(script('applyPatch', patchWith(v)));
      const choices = await h.page.evaluate(() => Array.from(document.querySelectorAll('#app-modal-mirror-extra button')).map((b) => b.textContent));
      assert.deepEqual([choices[0], choices[choices.length - 1]], [en.launcherMirrorAutoPick, 'Ok'], json);
      await h.patch({ modal: { visible: false } });
      await assertLaterPatchApplies(h);
    }
    await h.close();
  });
});
