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
const NOW = Date.parse('2025-03-10T12:00:00Z');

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

// The news column's height, and the place and height of its second card.
async function secondCard(h) {
  return h.page.evaluate(() => {
    const box = document.getElementById('news-container');
    const card = box.querySelectorAll('.news-item')[1];
    return { boxHeight: box.clientHeight, top: card.offsetTop - box.offsetTop, height: card.offsetHeight };
  });
}

// Runs in the page: resolves once the seen observers of a column's cards
// have had their turn with the column as it is now. A probe that observes
// the same cards hears of them at the same rendering update as the page's
// own observer, whose callback has run by the task after the probe's.
// Neither the observers nor the message channel go by the fake clock.
function observersHadTheirTurn(kind) {
  return new Promise((resolve) => {
    const box = document.getElementById(kind + '-container');
    const probe = new IntersectionObserver(() => {
      probe.disconnect();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    }, { root: box });
    for (const card of box.querySelectorAll('[data-feed-fpid]')) probe.observe(card);
  });
}

// Opens a column of a page with the fake clock: the clock runs past the
// column's first frames and its second look at the cards, and the seen
// observers have their turn.
async function openColumn(h, kind) {
  await h.press(`#${kind}-toggle-btn`);
  await h.page.clock.runFor(1000);
  await h.page.evaluate(observersHadTheirTurn, kind);
}

// Scrolls the news column until `shown` pixels of the second card's top are
// in view, and gives the seen observer its turn.
async function showSecondCard(h, card, shown) {
  await h.page.evaluate(({ g, px }) => {
    document.getElementById('news-container').scrollTop = g.top - g.boxHeight + px;
  }, { g: card, px: Math.round(shown) });
  await h.page.evaluate(observersHadTheirTurn, 'news');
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
    const h = await pages.open({ boot: { newsFeedData: [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }] }, clock: NOW });
    assert.deepEqual(await badge(h, 'news'), ['2', true, true]);
    await openColumn(h, 'news');
    assert.deepEqual(await badge(h, 'news'), ['', false, false]);
    const stored = await h.page.evaluate((key) => JSON.parse(localStorage.getItem(key)), STORAGE_KEY);
    assert.deepEqual(stored, { news: { 'n:id:a': 1, 'n:id:b': 1 }, changelog: {} });
    // The batched save, and time enough for any other to follow it.
    await h.page.clock.runFor(5000);
    const saves = (await h.ipc()).filter((m) => m.cmd === 'feed_seen_save');
    assert.deepEqual(saves, [{ cmd: 'feed_seen_save', payload: { news: { 'n:id:a': 1, 'n:id:b': 1 }, changelog: {} } }]);
    await h.close();
  });

  it('marks nothing while the column stays closed', async () => {
    const h = await pages.open({ boot: { newsFeedData: [{ id: 'a' }] }, clock: NOW });
    await h.press('#changelog-toggle-btn');
    await h.page.clock.runFor(1000);
    await h.page.evaluate(observersHadTheirTurn, 'news');
    assert.deepEqual(await badge(h, 'news'), ['1', true, true]);
    await h.close();
  });

  it('a card less than 20 % in view is not marked; at 20 % and more it is', async () => {
    const h = await pages.open({ boot: false, clock: NOW });
    const tall = 'word '.repeat(300);
    // The feed's last item is written first, so "top" is on top and "next" below it.
    await h.boot(fullBoot({ newsFeedData: [{ id: 'next', title: 'Next', text: tall }, { id: 'top', title: 'Top', text: tall }] }));
    await openColumn(h, 'news');
    assert.equal(await h.page.evaluate(() => window.__feedSeenMapSingleton.news['n:id:top']), 1);
    const next = await secondCard(h);
    assert.ok(next.height > next.boxHeight, JSON.stringify(next));
    await showSecondCard(h, next, next.height * 0.1);
    assert.equal(await h.page.evaluate(() => window.__feedSeenMapSingleton.news['n:id:next']), undefined);
    await showSecondCard(h, next, next.height * 0.3);
    await h.page.waitForFunction(() => window.__feedSeenMapSingleton.news['n:id:next'] === 1, null, { polling: 20 });
    await h.close();
  });

  it('a card too tall for 20 % of it to be in view is marked once it covers half the column', async () => {
    const h = await pages.open({ boot: false, clock: NOW });
    // The card on top, seen before, fills the column when it opens.
    await h.boot(fullBoot({ newsFeedData: [{ id: 'tall', title: 'Tall', text: 'word '.repeat(1900) },
      { id: 'top', title: 'Top', text: 'word '.repeat(300) }],
      feedSeen: { news: { 'n:id:top': 1 }, changelog: {} } }));
    await openColumn(h, 'news');
    const tall = await secondCard(h);
    assert.ok(tall.top > tall.boxHeight && tall.height * 0.2 > tall.boxHeight, JSON.stringify(tall));
    await showSecondCard(h, tall, tall.boxHeight * 0.4);
    assert.equal(await h.page.evaluate(() => window.__feedSeenMapSingleton.news['n:id:tall']), undefined);
    assert.deepEqual(await badge(h, 'news'), ['1', true, true]);
    await showSecondCard(h, tall, tall.boxHeight);
    await h.page.waitForFunction(() => window.__feedSeenMapSingleton.news['n:id:tall'] === 1, null, { polling: 20 });
    assert.deepEqual(await badge(h, 'news'), ['', false, false]);
    await h.close();
  });

  it('five cards marked within a second send one message, 350 ms after the fifth', async () => {
    const h = await pages.open({ boot: false, clock: NOW });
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
      const h = await pages.open({ boot: { newsFeedData: [{ id: 'a' }] }, clock: NOW });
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

      // What the page's script is handed of a body is the page's own reading;
      // what the browser's network stack drains from the socket after the
      // page's cancel is the engine's, and on a busy machine it can be tens
      // of MiB before the connection goes. The page is judged by the former,
      // and the engine only on letting go of the connection at all.
      await h.page.evaluate((endlessAddress) => {
        const fetchAsBefore = window.fetch;
        window.__bodyPieces = [];
        window.__restoreFetch = () => { window.fetch = fetchAsBefore; };
        window.fetch = (...args) => fetchAsBefore(...args).then((r) => {
          if (r.url !== endlessAddress || !r.body) return r;
          const body = r.body;
          const getReader = body.getReader.bind(body);
          body.getReader = () => {
            const reader = getReader();
            const read = reader.read.bind(reader);
            reader.read = () => read().then((step) => {
              if (step && step.value) window.__bodyPieces.push(step.value.byteLength);
              return step;
            });
            return reader;
          };
          return r;
        });
      }, endlessUrl);
      let pieces = [];
      try {
        await h.boot(fullBoot({ langCode: 'en', newsFeedUrl: URL_NEWS, changelogFeedUrl: endlessUrl }));
        const sent = await Promise.race([hangUp, new Promise((r) => setTimeout(() => r(Infinity), WAIT_MS))]);
        assert.ok(sent !== Infinity, `the endless feed's connection was still open after ${WAIT_MS} ms (${streamed} bytes sent)`);
        await h.page.waitForFunction(() => !document.querySelector('#changelog-container .feed-state--loading'));
        pieces = await h.page.evaluate(() => window.__bodyPieces);
        console.log(`    the page's script read ${pieces.reduce((a, b) => a + b, 0)} bytes of the endless feed in ${pieces.length} pieces; ${sent} were sent before the connection went`);
      } finally {
        await h.page.evaluate(() => window.__restoreFetch());
      }
      // The page reads on to the piece that crosses the bound, and no further.
      const beforeLast = pieces.slice(0, -1).reduce((a, b) => a + b, 0);
      assert.ok(beforeLast <= BOUND && beforeLast + pieces[pieces.length - 1] > BOUND,
        `the page read ${pieces.length} pieces of an endless feed: ${beforeLast} bytes before the last one`);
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

// What a column renders is bounded, whatever a feed holds within the host's
// own bound (2 MiB, 200,000 values): the feed's last 100 items; of a text its
// first 100 lines within 10,000 characters; of a date, title or footer 1,000
// characters; a text cut short ends in "…". Real feeds show whole.
describe('feeds at the bound', () => {
  const HOST_BYTES = 2 * 1024 * 1024;
  const HOST_VALUES = 200000;
  // Only a hang reaches it: such a boot renders in well under a second.
  const RENDER_LIMIT_MS = 30000;
  const MARK = '\u2026';

  function values(v) {
    if (Array.isArray(v)) return v.reduce((n, x) => n + values(x), 1);
    if (v !== null && typeof v === 'object') return Object.values(v).reduce((n, x) => n + values(x), 1);
    return 1;
  }
  // The worst feeds the host hands over: one text of 680,000 lines, and
  // 46,000 small items.
  const longText = 'x\n'.repeat(680000);
  const manyItems = (prefix) => Array.from({ length: 46000 }, (_, i) => ({ id: `${prefix}${i}`, title: String(i), text: 'x' }));
  const worst = {
    longNews: [{ id: 'long', title: 'Long', text: longText }],
    longLog: [{ id: 'long', title: 'Long', body: longText }],
    manyNews: manyItems('n'),
    manyLog: manyItems('c'),
  };
  it('the worst feeds are within the host\'s bound', () => {
    for (const [name, feed] of Object.entries(worst)) {
      assert.ok(Buffer.byteLength(JSON.stringify(feed)) <= HOST_BYTES, name);
      assert.ok(values(feed) <= HOST_VALUES, name);
    }
    assert.ok(Buffer.byteLength(JSON.stringify(worst.longLog)) > 2000000);
  });

  async function columns(h) {
    return h.page.evaluate(() => ['news', 'changelog'].map((k) => {
      const box = document.getElementById(`${k}-container`);
      const cards = box.querySelectorAll('[data-feed-fpid]');
      let lines = 0;
      for (const c of cards) lines = Math.max(lines, c.querySelectorAll('li, br').length);
      return { cards: cards.length, lines, first: cards.length ? decodeURIComponent(cards[0].getAttribute('data-feed-fpid')) : null,
        ids: (k === 'news' ? window.__feedSeenLastNewsIds : window.__feedSeenLastChangelogIds).length,
        loading: !!box.querySelector('.feed-state--loading') };
    }));
  }

  // The page answers a player at once: PLAY and the close control take real
  // clicks, and the column opens and marks what it shows.
  async function assertResponsive(h, kind, top) {
    await h.clearIpc();
    await h.page.click('#btn-play-game', { timeout: RENDER_LIMIT_MS });
    await h.page.click('#win-close', { timeout: RENDER_LIMIT_MS });
    assert.deepEqual(await h.ipc(), [{ cmd: 'start_game' }, { cmd: 'exit' }]);
    await h.page.click(`#${kind}-toggle-btn`, { timeout: RENDER_LIMIT_MS });
    await h.page.waitForFunction(({ k, fp }) => window.__feedSeenMapSingleton[k][fp] === 1, { k: kind, fp: top });
  }

  const withinLimit = (promise) => Promise.race([promise.then(() => true),
    new Promise((r) => setTimeout(() => r(false), RENDER_LIMIT_MS))]);

  const boots = [
    { name: 'a changelog entry of 680,000 lines beside 46,000 news items', news: worst.manyNews, changelog: worst.longLog,
      shown: [{ cards: 100, lines: 0, first: 'n:id:n45999', ids: 100, loading: false },
        { cards: 1, lines: 101, first: 'c:id:long', ids: 1, loading: false }], open: ['changelog', 'c:id:long'] },
    { name: 'a news text of 680,000 lines beside 46,000 changelog entries', news: worst.longNews, changelog: worst.manyLog,
      shown: [{ cards: 1, lines: 100, first: 'n:id:long', ids: 1, loading: false },
        { cards: 100, lines: 0, first: 'c:id:c45999', ids: 100, loading: false }], open: ['news', 'n:id:long'] },
  ];
  for (const c of boots) {
    it(`${c.name} render at once from boot and leave the page responsive`, async () => {
      const h = await pages.open({ boot: false });
      assert.ok(await withinLimit(h.boot(fullBoot({ newsFeedData: c.news, changelogFeedData: c.changelog }))), 'boot hangs');
      assert.deepEqual(await columns(h), c.shown);
      await assertResponsive(h, ...c.open);
      await h.close();
    });
  }

  it('the same feeds fetched by the page itself render at once and leave the page responsive', async () => {
    const URL_NEWS = 'http://feeds.test/updater/news.json';
    const URL_LOG = 'http://feeds.test/updater/changelog.json';
    const h = await pages.open({ boot: false, serve: {
      [URL_NEWS]: { body: JSON.stringify({ news: { en: worst.manyNews } }) },
      [URL_LOG]: { body: JSON.stringify({ changelog: { en: worst.longLog } }) },
    } });
    await h.boot(fullBoot({ newsFeedUrl: URL_NEWS, changelogFeedUrl: URL_LOG }));
    assert.ok(await withinLimit(h.page.waitForFunction(() => !document.querySelector('.feed-state--loading'),
      null, { timeout: 0 })), 'the fetched feeds hang');
    assert.deepEqual(await columns(h), boots[0].shown);
    await assertResponsive(h, 'changelog', 'c:id:long');
    await h.close();
  });

  it('a list past the bound shows its last 100 items; the ones before are not counted as unread', async () => {
    const h = await pages.open({ boot: false });
    const list = items('i', 150);
    const seen = {};
    for (const item of list.slice(50)) seen['n:id:' + item.id] = 1;
    for (const [n, shown] of [[100, 100], [101, 100], [150, 100]]) {
      await h.boot(fullBoot({ feedSeen: { news: seen, changelog: {} }, newsFeedData: list.slice(0, n) }));
      const fps = await fingerprints(h, 'news');
      assert.equal(fps.length, shown, String(n));
      assert.deepEqual([fps[0], fps[fps.length - 1]], [`n:id:i${n - 1}`, `n:id:i${n - shown}`], String(n));
      assert.deepEqual(await h.page.evaluate(() => window.__feedSeenLastNewsIds), fps.slice().reverse());
      // Of the 100 shown only the ones before the 51st are unseen.
      assert.deepEqual(await badge(h, 'news'), n === 150 ? ['', false, false] : [String(50 - (n - 100)), true, true], String(n));
    }
    // Items that cannot be shown do not count against the bound.
    await h.boot(fullBoot({ newsFeedData: [{ id: 'oldest', title: 'Oldest' }].concat(items('j', 99), [null, 5, 'x']) }));
    assert.equal((await fingerprints(h, 'news')).length, 100);
    assert.equal((await titles(h, 'news')).pop(), 'Oldest');
    await h.close();
  });

  // What a card shows of its texts; `news` and `changelog` give the item's
  // member holding the text under test.
  const texts = [
    { name: '100 lines show whole', text: 'line\n'.repeat(100), news: Array(100).fill('line'),
      changelog: Array(100).fill('line') },
    { name: 'a 101st line is left out and marked', text: 'line\n'.repeat(101), news: Array(100).fill('line').concat([MARK]),
      changelog: Array(100).fill('line').concat([MARK]) },
    { name: 'blank lines after the 100th are no cut', text: 'line\n'.repeat(100) + ' \n\n  \r\n', news: Array(100).fill('line'),
      changelog: Array(100).fill('line') },
    { name: 'blank lines before the text do not count', text: '\n \n'.repeat(500) + 'fix\r\n'.repeat(3),
      news: null, changelog: ['fix', 'fix', 'fix'] },
    { name: '10,000 characters show whole', text: 'y'.repeat(10000), news: ['y'.repeat(10000)], changelog: ['y'.repeat(10000)] },
    { name: 'the 10,001st character is cut and marked', text: 'y'.repeat(10001), news: ['y'.repeat(10000) + MARK],
      changelog: ['y'.repeat(10000) + MARK] },
    { name: 'the characters count over all lines', text: ('z'.repeat(999) + '\n').repeat(11),
      news: Array(10).fill('z'.repeat(999)).concat(['z'.repeat(10) + MARK]), changelog: Array(10).fill('z'.repeat(999)).concat(['z'.repeat(10) + MARK]) },
    { name: 'a cut never splits a surrogate pair', text: 'y'.repeat(9999) + '😀', news: ['y'.repeat(9999) + MARK],
      changelog: ['y'.repeat(9999) + MARK] },
  ];
  it('a text shows its first 100 lines within 10,000 characters', async () => {
    const h = await pages.open({ boot: false });
    for (const c of texts) {
      await h.boot(fullBoot({ newsFeedData: [{ id: 'n', text: c.text }], changelogFeedData: [{ id: 'c', body: c.text }] }));
      const shown = await h.page.evaluate(() => ({
        news: document.querySelector('#news-container .news-item-text').innerHTML.split('<br>'),
        changelog: Array.from(document.querySelectorAll('#changelog-container li')).map((li) => li.textContent),
      }));
      if (c.news) assert.deepEqual(shown.news, c.news, c.name);
      assert.deepEqual(shown.changelog, c.changelog, c.name);
      // The fingerprint is made of the whole item, as before any bound.
      assert.deepEqual(await fingerprints(h, 'news'), ['n:id:n'], c.name);
    }
    await h.close();
  });

  it('a date, title or footer shows 1,000 characters, and a link of more than 10,000 opens nothing', async () => {
    const long = 'w'.repeat(1000);
    const h = await pages.open({ boot: { newsFeedData: [
      { date: long + 'w', title: long, text: 't', link: 'https://example.test/' + 'q'.repeat(9980) },
      { date: long, title: long + 'w', text: 't', link: 'https://example.test/' + 'q'.repeat(9979) },
    ], changelogFeedData: [{ date: long + 'w', title: long + 'w', body: 'b', footer: ` ${long} ` }, { footer: long + 'w' }] } });
    const shown = await h.page.evaluate(() => ({
      news: Array.from(document.querySelectorAll('#news-container .news-item')).map((c) => [
        c.querySelector('.news-item-date').textContent.length, c.querySelector('.news-item-title').textContent.slice(-2),
        c.classList.contains('news-item-clickable')]),
      changelog: Array.from(document.querySelectorAll('#changelog-container .changelog-block')).map((b) => [
        b.querySelector('.changelog-date').textContent.length, b.querySelector('.changelog-title').textContent.length,
        b.querySelector('.changelog-footer').textContent.slice(-2)]),
    }));
    assert.deepEqual(shown, {
      news: [[1000, 'w\u2026', true], [1001, 'ww', false]],
      changelog: [[0, 0, 'w\u2026'], [1001, 1001, 'ww']],
    });
    // The fingerprints are made of the whole texts.
    const fps = await fingerprints(h, 'news');
    assert.equal(fps[1], 'n:h:' + fnv1a(long + 'w\n' + long + '\nt\nhttps://example.test/' + 'q'.repeat(9980)));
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
