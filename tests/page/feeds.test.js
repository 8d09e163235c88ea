// News and changelog columns: feed shapes and fallbacks, rendering, item
// fingerprints, the seen map with its storage and host copies, unread badges
// and the page's own fetch of a feed it has only the address of.
'use strict';
const assert = require('node:assert/strict');
const http = require('node:http');
const { describe, it, pageFixture, fullBoot, langCatalog } = require('./harness');

const en = langCatalog().en;
const ru = langCatalog().ru;
const STORAGE_KEY = 'dovrik_launcher_feed_seen_v1';

// FNV-1a, 32 bits, over UTF-16 code units, written independently of the page.
function fnv1a(text) {
  let h = 2166136261n;
  for (let i = 0; i < text.length; i++) {
    h ^= BigInt(text.charCodeAt(i));
    h = (h * 16777619n) % 4294967296n;
  }
  return h.toString(16).padStart(8, '0');
}

function items(prefix, n) {
  return Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, title: `${prefix} ${i}` }));
}

async function titles(h, kind) {
  return h.page.evaluate((k) => Array.from(document.querySelectorAll(
    k === 'news' ? '#news-container .news-item-title' : '#changelog-container .changelog-title')).map((e) => e.textContent), kind);
}

async function fingerprints(h, kind) {
  return h.page.evaluate((k) => Array.from(document.querySelectorAll(`#${k}-container [data-feed-fpid]`))
    .map((e) => decodeURIComponent(e.getAttribute('data-feed-fpid'))), kind);
}

async function badge(h, kind) {
  return h.page.evaluate((k) => {
    const b = document.getElementById(`${k}-unread-badge`);
    return [b.textContent, b.classList.contains('is-visible'), b.classList.contains('rail-feed-unread-badge--pulse')];
  }, kind);
}

const pages = pageFixture();

describe('fingerprint function', () => {
  it('the test FNV-1a matches the published vectors', () => {
    assert.deepEqual(['', 'a', 'foobar'].map(fnv1a), ['811c9dc5', 'e40c292c', 'bf9cf968']);
  });
});

describe('feed shapes', () => {
  const A = [{ id: 'a', title: 'A' }];
  const B = [{ id: 'b', title: 'B' }];
  const C = [{ id: 'c', title: 'C' }];
  const news = [
    { name: 'a plain list', data: [...A, ...B], lang: 'en', shown: ['B', 'A'] },
    { name: 'news per language', data: { news: { en: A, ru: B } }, lang: 'ru', shown: ['B'] },
    { name: 'news per language, falling back to en', data: { news: { en: A, ru: B } }, lang: 'uk', shown: ['A'] },
    { name: 'news with only uk, shown in ru', data: { news: { uk: C } }, lang: 'ru', shown: ['C'] },
    { name: 'news object without lists', data: { news: { en: 'x' } }, lang: 'en', shown: [] },
    { name: 'lists at the top for the language', data: { en: A, uk: C }, lang: 'uk', shown: ['C'] },
    { name: 'lists at the top falling back ru, en, uk', data: { en: A, ru: B, uk: C }, lang: 'el', shown: ['B'] },
    { name: 'lists at the top without ru falling back to en', data: { uk: C, en: A }, lang: 'el', shown: ['A'] },
    { name: 'a news list', data: { news: B, ru: A }, lang: 'en', shown: ['B'] },
    { name: 'an items list', data: { items: C }, lang: 'en', shown: ['C'] },
    { name: 'an object with nothing usable', data: { other: A }, lang: 'en', shown: [] },
    { name: 'null items among real ones', data: [null, ...A, 5, 'x', null], lang: 'en', shown: ['A'] },
  ];
  for (const c of news) {
    it(`news: ${c.name}`, async () => {
      const h = await pages.open({ boot: { langCode: c.lang, newsFeedData: c.data } });
      assert.deepEqual(await titles(h, 'news'), c.shown);
      if (c.shown.length === 0) {
        const table = langCatalog()[c.lang] || en;
        assert.equal(await h.text('#news-container .feed-state'), (table.newsNotFoundTitle || en.newsNotFoundTitle) + (table.newsNotFoundText || en.newsNotFoundText));
      }
      await h.close();
    });
  }

  const changelog = [
    { name: 'a plain list', data: [...A, ...B], lang: 'en', shown: ['B', 'A'] },
    { name: 'changelog per language', data: { changelog: { ru: B, en: A } }, lang: 'ru', shown: ['B'] },
    { name: 'changelog per language falling back en, ru, uk', data: { changelog: { uk: C, ru: B } }, lang: 'en', shown: ['B'] },
    { name: 'lists at the top for the language', data: { uk: C }, lang: 'uk', shown: ['C'] },
    { name: 'only a Russian list at the top, shown in English', data: { ru: B }, lang: 'en', shown: [] },
    { name: 'an items list (not a changelog shape)', data: { items: A }, lang: 'en', shown: [] },
  ];
  for (const c of changelog) {
    it(`changelog: ${c.name}`, async () => {
      const h = await pages.open({ boot: { langCode: c.lang, changelogFeedData: c.data } });
      assert.deepEqual(await titles(h, 'changelog'), c.shown);
      if (c.shown.length === 0) {
        assert.equal(await h.text('#changelog-container .feed-state'), en.changelogNotFoundTitle + en.changelogNotFoundText);
      }
      await h.close();
    });
  }

  const noData = [null, false, '', 0, 'some text', 42, true];
  it('data that is not an object or a list, with no address, shows the not-found text alone', async () => {
    const h = await pages.open({ boot: false });
    for (const data of noData) {
      await h.boot(fullBoot({ langCode: 'ru', newsFeedData: data, changelogFeedData: data }));
      assert.equal(await h.text('#news-container'), ru.newsNotFoundText, JSON.stringify(data));
      assert.equal(await h.text('#changelog-container'), ru.changelogNotFoundText, JSON.stringify(data));
      assert.deepEqual(await h.page.evaluate(() => [window.__feedSeenLastNewsIds, window.__feedSeenLastChangelogIds]), [[], []]);
    }
    await h.close();
  });

  it('a language change renders the feeds again for the new language', async () => {
    const h = await pages.open({ boot: { newsFeedData: { news: { en: A, ru: B } }, changelogFeedData: { changelog: { en: B, ru: C } } } });
    assert.deepEqual([await titles(h, 'news'), await titles(h, 'changelog')], [['A'], ['B']]);
    await h.patch({ setLang: 'ru' });
    assert.deepEqual([await titles(h, 'news'), await titles(h, 'changelog')], [['B'], ['C']]);
    await h.close();
  });
});

describe('rendering', () => {
  it('writes news cards last first, escaped, with line breaks and their links', async () => {
    const h = await pages.open({ boot: { newsFeedData: [
      { id: '1', date: '2025-01-01', name: '', title: 'First <img src=x onerror="window.__pwned=1">', subject: 'S', text: 'one\ntwo\r\nthree' },
      { id: '2', published_at: 'Mar 3', subject: 'Second', content: 'body & "quotes"', link: '  https://example.test/a?b=1&c="2"  ' },
      { id: 'x y', time: 'later', title: 'Third', description: '', body: 'from body' },
    ] } });
    const cards = await h.page.evaluate(() => Array.from(document.querySelectorAll('#news-container .news-item')).map((c) => ({
      date: c.querySelector('.news-item-date').textContent,
      title: c.querySelector('.news-item-title').textContent,
      text: c.querySelector('.news-item-text').innerHTML,
      clickable: c.classList.contains('news-item-clickable'),
      link: c.getAttribute('data-news-link'),
      fpid: c.getAttribute('data-feed-fpid'),
    })));
    assert.deepEqual(cards, [
      { date: 'later', title: 'Third', text: 'from body', clickable: false, link: null, fpid: 'n%3Aid%3Ax%20y' },
      { date: 'Mar 3', title: 'Second', text: 'body &amp; "quotes"', clickable: true, link: 'https://example.test/a?b=1&c="2"', fpid: 'n%3Aid%3A2' },
      { date: '2025-01-01', title: 'First <img src=x onerror="window.__pwned=1">', text: 'one<br>two<br>three', clickable: false, link: null, fpid: 'n%3Aid%3A1' },
    ]);
    assert.equal(await h.page.evaluate(() => document.querySelectorAll('#news-container img').length + (window.__pwned || 0)), 0);
    await h.press('#news-toggle-btn');
    await h.page.click('#news-container .news-item:nth-child(1)');
    await h.page.click('#news-container .news-item:nth-child(2) .news-item-text');
    const sent = (await h.ipc()).filter((m) => m.cmd === 'open_url');
    assert.deepEqual(sent, [{ cmd: 'open_url', url: 'https://example.test/a?b=1&c="2"' }]);
    await h.close();
  });

  it('writes changelog entries with their lines as a list and the footer', async () => {
    const h = await pages.open({ boot: { changelogFeedData: [
      { id: 'c1', date: 'd1', title: 'One', body: 'fix a\r\n\n   fix <b>  \n\n', footer: '  thanks  ' },
      { id: 'c2', date: 'd2', title: 'Two', description: 'from description' },
      { id: 'c3', title: 'Three', body: '  \n ', footer: '   ' },
    ] } });
    const blocks = await h.page.evaluate(() => Array.from(document.querySelectorAll('#changelog-container .changelog-block')).map((b) => ({
      date: b.querySelector('.changelog-date').textContent,
      title: b.querySelector('.changelog-title').textContent,
      wrench: !!b.querySelector('.changelog-title .fa-wrench'),
      lines: Array.from(b.querySelectorAll('li')).map((li) => li.textContent),
      list: !!b.querySelector('ul'),
      footer: b.querySelector('.changelog-footer') ? b.querySelector('.changelog-footer').textContent : null,
    })));
    assert.deepEqual(blocks, [
      { date: '', title: 'Three', wrench: true, lines: [], list: false, footer: null },
      { date: 'd2', title: 'Two', wrench: true, lines: ['from description'], list: true, footer: null },
      { date: 'd1', title: 'One', wrench: true, lines: ['fix a', 'fix <b>'], list: true, footer: 'thanks' },
    ]);
    await h.close();
  });
});

describe('fingerprints', () => {
  const longText = 'ж'.repeat(799) + '😀' + 'tail';
  const cases = [
    { name: 'news with an id', kind: 'news', item: { id: '  42  ', title: 'x' }, fp: 'n:id:42' },
    { name: 'news with a numeric id', kind: 'news', item: { id: 7 }, fp: 'n:id:7' },
    { name: 'news with a blank id', kind: 'news', item: { id: '   ', date: 'D', title: 'T', text: 'X', link: ' L ' },
      fp: 'n:h:' + fnv1a('D\nT\nX\n L ') },
    { name: 'news with preferred members', kind: 'news', item: { published_at: 'P', subject: 'S', title: '', content: 'C', body: 'B' },
      fp: 'n:h:' + fnv1a('P\nS\nB\n') },
    { name: 'news text cut at 800 UTF-16 units', kind: 'news', item: { title: 'T', description: longText },
      fp: 'n:h:' + fnv1a('\nT\n' + longText.slice(0, 800) + '\n') },
    { name: 'changelog with an id', kind: 'changelog', item: { id: 'v1', body: 'x' }, fp: 'c:id:v1' },
    { name: 'changelog without an id', kind: 'changelog', item: { date: 'D', title: 'T', body: 'b'.repeat(1300), footer: 'F' },
      fp: 'c:h:' + fnv1a('D\nT\n' + 'b'.repeat(1200) + '\nF') },
    { name: 'changelog from its description', kind: 'changelog', item: { title: 'T', description: 'desc' },
      fp: 'c:h:' + fnv1a('\nT\ndesc\n') },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const h = await pages.open({ boot: { [c.kind + 'FeedData']: [c.item] } });
      assert.deepEqual(await fingerprints(h, c.kind), [c.fp]);
      const ids = await h.page.evaluate((k) => (k === 'news' ? window.__feedSeenLastNewsIds : window.__feedSeenLastChangelogIds), c.kind);
      assert.deepEqual(ids, [c.fp]);
      await h.close();
    });
  }

  it('changes with the date, title, first 800 units of text or link, and only with them', async () => {
    const h = await pages.open({ boot: false });
    const base = { date: 'D', title: 'T', description: 'x'.repeat(800), link: 'L' };
    const variants = [base, { ...base, date: 'D2' }, { ...base, title: 'T2' }, { ...base, description: 'y' + 'x'.repeat(799) },
      { ...base, link: 'L2' }, { ...base, description: 'x'.repeat(800) + 'more' }, { id: 'same', title: 'a' }, { id: 'same', title: 'b' }];
    await h.boot(fullBoot({ newsFeedData: variants }));
    const fps = (await fingerprints(h, 'news')).reverse();
    assert.equal(new Set(fps.slice(0, 5)).size, 5);
    assert.equal(fps[5], fps[0]);
    assert.deepEqual([fps[6], fps[7]], ['n:id:same', 'n:id:same']);
    await h.close();
  });
});

describe('seen map and badges', () => {
  it('starts from the boot copy and lets web storage add and override', async () => {
    const h = await pages.open({ boot: false });
    await h.page.evaluate((key) => localStorage.setItem(key, JSON.stringify({ news: { 'n:id:c': 1 }, changelog: 'broken' })), STORAGE_KEY);
    await h.boot(fullBoot({
      feedSeen: { news: { 'n:id:a': 1, 'n:id:b': 0 }, changelog: { 'c:id:x': true } },
      newsFeedData: items('', 0).concat([{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }]),
      changelogFeedData: [{ id: 'x' }, { id: 'y' }],
    }));
    assert.deepEqual(await badge(h, 'news'), ['2', true, true]);
    assert.deepEqual(await badge(h, 'changelog'), ['1', true, true]);
    assert.deepEqual(await h.page.evaluate(() => window.__feedSeenMapSingleton),
      { news: { 'n:id:a': 1, 'n:id:c': 1 }, changelog: { 'c:id:x': 1 } });
    await h.close();
  });

  it('ignores broken storage', async () => {
    const h = await pages.open({ boot: false });
    await h.page.evaluate((key) => localStorage.setItem(key, '{not json'), STORAGE_KEY);
    await h.boot(fullBoot({ feedSeen: { news: { 'n:id:a': 1 } }, newsFeedData: [{ id: 'a' }, { id: 'b' }] }));
    assert.deepEqual(await badge(h, 'news'), ['1', true, true]);
    await h.close();
  });

  const counts = [
    { name: '150 unseen', total: 150, seen: 0, shown: '99+' },
    { name: '150 with one seen', total: 150, seen: 1, shown: '99+' },
    { name: '100 with one seen', total: 100, seen: 1, shown: '99' },
    { name: '99 unseen', total: 99, seen: 0, shown: '99' },
    { name: 'all seen', total: 3, seen: 3, shown: '' },
  ];
  for (const c of counts) {
    it(`the badge for ${c.name} shows "${c.shown}"`, async () => {
      const h = await pages.open({ boot: false });
      const list = items('i', c.total);
      const seen = {};
      for (const it of list.slice(0, c.seen)) seen['n:id:' + it.id] = 1;
      await h.boot(fullBoot({ feedSeen: { news: seen, changelog: {} }, newsFeedData: list }));
      assert.deepEqual(await badge(h, 'news'), [c.shown, c.shown !== '', c.shown !== '']);
      await h.close();
    });
  }

  it('opening the column marks the visible cards, updates the badge and storage, and tells the host once', async () => {
    const h = await pages.open({ boot: { newsFeedData: [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }] } });
    assert.deepEqual(await badge(h, 'news'), ['2', true, true]);
    await h.press('#news-toggle-btn');
    await h.page.waitForFunction(() => document.getElementById('news-unread-badge').textContent === '');
    assert.deepEqual(await badge(h, 'news'), ['', false, false]);
    const stored = await h.page.evaluate((key) => JSON.parse(localStorage.getItem(key)), STORAGE_KEY);
    assert.deepEqual(stored, { news: { 'n:id:a': 1, 'n:id:b': 1 }, changelog: {} });
    await h.page.waitForFunction(() => window.__ipcLog.some((m) => m.includes('feed_seen_save')));
    const saves = (await h.ipc()).filter((m) => m.cmd === 'feed_seen_save');
    assert.deepEqual(saves, [{ cmd: 'feed_seen_save', payload: { news: { 'n:id:a': 1, 'n:id:b': 1 }, changelog: {} } }]);
    await h.close();
  });

  it('marks nothing while the column stays closed', async () => {
    const h = await pages.open({ boot: { newsFeedData: [{ id: 'a' }] } });
    await h.press('#changelog-toggle-btn');
    await h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 450)))));
    assert.deepEqual(await badge(h, 'news'), ['1', true, true]);
    await h.close();
  });

  it('a card less than 20 % in view is not marked; at 20 % and more it is', async () => {
    const h = await pages.open({ boot: false });
    const tall = 'word '.repeat(300);
    // The feed's last item is written first, so "top" is on top and "next" below it.
    await h.boot(fullBoot({ newsFeedData: [{ id: 'next', title: 'Next', text: tall }, { id: 'top', title: 'Top', text: tall }] }));
    await h.press('#news-toggle-btn');
    await h.page.waitForFunction(() => window.__feedSeenMapSingleton.news['n:id:top'] === 1);
    const geometry = await h.page.evaluate(() => {
      const box = document.getElementById('news-container');
      const next = box.querySelectorAll('.news-item')[1];
      return { boxHeight: box.clientHeight, nextTop: next.offsetTop - box.offsetTop, nextHeight: next.offsetHeight };
    });
    assert.ok(geometry.nextHeight > geometry.boxHeight, JSON.stringify(geometry));
    const scrollToShow = (fraction) => h.page.evaluate(({ g, f }) => new Promise((resolve) => {
      const box = document.getElementById('news-container');
      box.scrollTop = g.nextTop - g.boxHeight + Math.round(g.nextHeight * f);
      requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0))));
    }), { g: geometry, f: fraction });
    await scrollToShow(0.1);
    await h.page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
    assert.equal(await h.page.evaluate(() => window.__feedSeenMapSingleton.news['n:id:next']), undefined);
    await scrollToShow(0.3);
    await h.page.waitForFunction(() => window.__feedSeenMapSingleton.news['n:id:next'] === 1);
    await h.close();
  });

  it('five cards marked within a second send one message, 350 ms after the fifth', async () => {
    const start = Date.parse('2025-03-10T12:00:00Z');
    const h = await pages.open({ boot: false, clock: start });
    const tall = 'word '.repeat(300);
    // The card on top was seen before, so opening the column marks nothing; the
    // five below are then scrolled into view one by one, each while the (fake)
    // clock stands still, 200 ms after the previous one.
    const list = [5, 4, 3, 2, 1].map((n) => ({ id: `c${n}`, title: `Card ${n}`, text: tall }))
      .concat([{ id: 'top', title: 'Seen before', text: tall }]);
    await h.boot(fullBoot({ newsFeedData: list, feedSeen: { news: { 'n:id:top': 1 }, changelog: {} } }));
    await h.press('#news-toggle-btn');
    await h.page.clock.runFor(1000);
    await h.clearIpc();
    for (let n = 1; n <= 5; n++) {
      if (n > 1) await h.page.clock.runFor(200);
      await h.page.evaluate((i) => {
        const box = document.getElementById('news-container');
        box.scrollTop = box.querySelectorAll('.news-item')[i].offsetTop - box.offsetTop;
      }, n);
      await h.page.waitForFunction((id) => window.__feedSeenMapSingleton.news[id] === 1, `n:id:c${n}`, { polling: 20 });
    }
    const saves = async () => (await h.ipc()).filter((m) => m.cmd === 'feed_seen_save');
    await h.page.clock.runFor(349);
    assert.deepEqual(await saves(), []);
    await h.page.clock.runFor(1);
    const sent = await saves();
    assert.equal(sent.length, 1);
    assert.deepEqual(Object.keys(sent[0].payload.news).sort(), ['n:id:c1', 'n:id:c2', 'n:id:c3', 'n:id:c4', 'n:id:c5', 'n:id:top']);
    await h.page.clock.runFor(2000);
    assert.equal((await saves()).length, 1);
    await h.close();
  });

  const hides = [
    { name: 'the document becoming hidden', fire: () => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    } },
    { name: 'page hide', fire: () => { window.dispatchEvent(new Event('pagehide')); } },
  ];
  for (const c of hides) {
    it(`${c.name} sends the map at once and cancels the pending timer`, async () => {
      const h = await pages.open({ boot: { newsFeedData: [{ id: 'a' }] }, clock: Date.parse('2025-03-10T12:00:00Z') });
      await h.press('#news-toggle-btn');
      await h.page.clock.runFor(400);
      await h.page.waitForFunction(() => window.__feedSeenMapSingleton.news['n:id:a'] === 1, null, { polling: 20 });
      await h.clearIpc();
      await h.page.evaluate(c.fire);
      assert.deepEqual(await h.ipc(), [{ cmd: 'feed_seen_save', payload: { news: { 'n:id:a': 1 }, changelog: {} } }]);
      await h.page.clock.runFor(1000);
      assert.equal((await h.ipc()).length, 1);
      await h.close();
    });
  }

  it('hiding sends the map even when nothing changed', async () => {
    const h = await pages.open({ boot: { feedSeen: { news: { 'n:id:a': 1 }, changelog: {} }, newsFeedData: [{ id: 'a' }] } });
    await h.page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    assert.deepEqual(await h.ipc(), [{ cmd: 'feed_seen_save', payload: { news: { 'n:id:a': 1 }, changelog: {} } }]);
    await h.close();
  });

  it('without an intersection observer opening a column marks all its items', async () => {
    const h = await pages.open({ boot: false });
    // The page looks for the observer each time it needs one, as an engine without it would have it.
    await h.page.evaluate(() => { window.__realIO = window.IntersectionObserver; delete window.IntersectionObserver; });
    try {
      await h.boot(fullBoot({ changelogFeedData: items('c', 30), newsFeedData: items('n', 3) }));
      assert.deepEqual(await badge(h, 'changelog'), ['30', true, true]);
      await h.press('#changelog-toggle-btn');
      assert.deepEqual(await badge(h, 'changelog'), ['', false, false]);
      assert.deepEqual(await badge(h, 'news'), ['3', true, true]);
      await h.page.waitForFunction(() => window.__ipcLog.some((m) => m.includes('feed_seen_save')));
    } finally {
      await h.page.evaluate(() => { window.IntersectionObserver = window.__realIO; });
    }
    await h.close();
  });
});

describe('rail toggles', () => {
  it('open one column at a time and relabel their buttons', async () => {
    const h = await pages.open({ boot: { langCode: 'ru' } });
    const state = () => h.page.evaluate(() => ['news', 'changelog'].map((k) => [
      document.getElementById(`${k}-column-wrap`).classList.contains('is-closed'),
      document.getElementById(`${k}-toggle-label`).textContent,
      document.getElementById(`${k}-toggle-btn`).title,
      document.getElementById(`${k}-toggle-btn`).getAttribute('aria-label'),
    ]));
    const closedNews = [true, ru.news, ru.news, ru.news];
    const closedLog = [true, ru.launcherUpdates, ru.launcherUpdates, ru.launcherUpdates];
    const open = [false, ru.newsHide, ru.newsHide, ru.newsHide];
    assert.deepEqual(await state(), [closedNews, closedLog]);
    await h.page.click('#news-toggle-btn');
    assert.deepEqual(await state(), [open, closedLog]);
    await h.page.click('#changelog-toggle-btn');
    assert.deepEqual(await state(), [closedNews, open]);
    await h.page.click('#changelog-toggle-btn');
    assert.deepEqual(await state(), [closedNews, closedLog]);
    await h.close();
  });
});

describe("the page's own fetch", () => {
  const URL_NEWS = 'http://feeds.test/updater/news.json';
  const URL_LOG = 'http://feeds.test/updater/changelog.json';

  it('shows the loading text, then the fetched items; a language change fetches again', async () => {
    let open;
    const gate = new Promise((r) => { open = r; });
    const h = await pages.open({ boot: { newsFeedUrl: `  ${URL_NEWS}  `, changelogFeedUrl: URL_LOG }, serve: {
      [URL_NEWS]: { body: { news: { en: [{ id: '1', title: 'Fetched' }], ru: [{ id: '2', title: 'Загружено' }] } }, gate },
      [URL_LOG]: { body: [{ id: 'c', title: 'Log' }] },
    } });
    assert.equal(await h.text('#news-container'), en.newsLoading);
    assert.deepEqual(await h.page.evaluate(() => window.__feedSeenLastNewsIds), []);
    open();
    await h.page.waitForSelector('#news-container .news-item');
    assert.deepEqual(await titles(h, 'news'), ['Fetched']);
    await h.page.waitForSelector('#changelog-container .changelog-block');
    assert.deepEqual(await titles(h, 'changelog'), ['Log']);
    await h.patch({ setLang: 'ru' });
    await h.page.waitForFunction(() => document.querySelector('#news-container .news-item-title')?.textContent === 'Загружено');
    assert.deepEqual(h.served, [URL_NEWS, URL_LOG, URL_NEWS, URL_LOG]);
    await h.close();
  });

  const failures = [
    { name: 'a 404 answer', answer: { status: 404, body: 'missing', contentType: 'text/plain' } },
    { name: 'a 500 answer with JSON', answer: { status: 500, body: [{ id: 'x' }] } },
    { name: 'a body that is not JSON', answer: { status: 200, body: '<html>', contentType: 'text/html' } },
    { name: 'a refused connection', answer: { abort: true } },
  ];
  for (const c of failures) {
    it(`${c.name} shows the load error and no fingerprints`, async () => {
      const h = await pages.open({ boot: false, serve: { [URL_NEWS]: c.answer, [URL_LOG]: c.answer } });
      // Chromium reports failed loads on the console; those are the expected ones here.
      await h.boot(fullBoot({ langCode: 'ru', newsFeedUrl: URL_NEWS, changelogFeedUrl: URL_LOG }));
      await h.page.waitForFunction(() => !document.querySelector('.feed-state--loading'));
      assert.equal(await h.text('#news-container'), ru.newsLoadErrorTitle + ru.newsLoadErrorText);
      assert.equal(await h.text('#changelog-container'), ru.changelogLoadErrorTitle + ru.changelogLoadErrorText);
      assert.deepEqual(await h.page.evaluate(() => [window.__feedSeenLastNewsIds, window.__feedSeenLastChangelogIds]), [[], []]);
      assert.deepEqual(await badge(h, 'news'), ['', false, false]);
      h.errors.splice(0, h.errors.length, ...h.errors.filter((e) => !/Failed to load resource/.test(e)));
      await h.close();
    });
  }

  // A feed is read up to the host's own bound (2 MiB): one that fits renders,
  // one that announces more or streams past it without end shows the load
  // error, and the endless one is given up while it arrives.
  it('reads a feed only up to its bound', async () => {
    const BOUND = 2 * 1024 * 1024;
    const WAIT_MS = 30000;
    const fitting = '[{"id":"big","title":"Fits"}' + ' '.repeat(BOUND - 30) + ']';
    assert.equal(Buffer.byteLength(fitting), BOUND - 1);
    let streamed = 0;
    let hungUp;
    const hangUp = new Promise((r) => { hungUp = r; });
    const endless = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      const piece = Buffer.from('{"id":"x"},'.repeat(6000));
      const more = () => {
        while (!res.destroyed && streamed < 1024 * BOUND) {
          streamed += piece.length;
          if (!res.write(piece)) return res.once('drain', more);
        }
      };
      res.write('[');
      more();
      res.on('close', () => hungUp(streamed));
    });
    await new Promise((r) => endless.listen(0, '127.0.0.1', r));
    const endlessUrl = `http://127.0.0.1:${endless.address().port}/changelog.json`;
    try {
      const h = await pages.open({ boot: false, serve: {
        [URL_NEWS]: { body: fitting },
        [URL_LOG]: { body: fitting + '  ' },
        [endlessUrl]: { pass: true },
      } });
      await h.boot(fullBoot({ langCode: 'en', newsFeedUrl: URL_NEWS, changelogFeedUrl: URL_LOG }));
      await h.page.waitForSelector('#news-container .news-item');
      assert.deepEqual(await titles(h, 'news'), ['Fits']);
      await h.page.waitForFunction(() => !document.querySelector('#changelog-container .feed-state--loading'));
      assert.equal(await h.text('#changelog-container'), en.changelogLoadErrorTitle + en.changelogLoadErrorText);

      await h.boot(fullBoot({ langCode: 'en', newsFeedUrl: URL_NEWS, changelogFeedUrl: endlessUrl }));
      const sent = await Promise.race([hangUp, new Promise((r) => setTimeout(() => r(Infinity), WAIT_MS))]);
      assert.ok(sent < 64 * 1024 * 1024, `the page read ${sent} bytes of an endless feed (${streamed} sent)`);
      await h.page.waitForFunction(() => !document.querySelector('#changelog-container .feed-state--loading'));
      assert.equal(await h.text('#changelog-container'), en.changelogLoadErrorTitle + en.changelogLoadErrorText);
      h.errors.splice(0, h.errors.length, ...h.errors.filter((e) => !/Failed to load resource|net::ERR_ABORTED/.test(e)));
      await h.close();
    } finally {
      endless.closeAllConnections();
      await new Promise((r) => endless.close(r));
    }
  });

  it('does not fetch when the host gave the data', async () => {
    const h = await pages.open({ boot: { newsFeedUrl: URL_NEWS, newsFeedData: { items: [] }, changelogFeedUrl: URL_LOG, changelogFeedData: [] } });
    assert.deepEqual(h.served, []);
    await h.close();
  });
});

describe('malformed feeds', () => {
  const shapes = [
    Object.create(null), { news: null, items: 'x' }, { news: { en: null, ru: {} } }, { changelog: [], en: 5 }, { changelog: { en: 'x' } },
    [{ body: 12, footer: {}, title: null, description: ['x'] }], { ru: [null, null] },
    [[1, 2], { id: {}, title: 5, description: null, link: 7, date: true }, { id: null, name: ['a'], text: { b: 1 } }],
  ];
  it('renders what it can and throws nothing', async () => {
    const h = await pages.open({ boot: false });
    for (const data of shapes) {
      await h.boot(fullBoot({ newsFeedData: data, changelogFeedData: data }));
      await h.press('#news-toggle-btn');
      await h.press('#changelog-toggle-btn');
      await h.press('#changelog-toggle-btn');
    }
    // The last shape: the nested list is no item; member values are taken as text.
    assert.deepEqual(await titles(h, 'news'), ['a', '5']);
    assert.equal((await fingerprints(h, 'news'))[1], 'n:id:[object Object]');
    await h.close();
  });
});
