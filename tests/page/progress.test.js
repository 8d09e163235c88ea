// Progress bars, the files counter, the status strip, the active downloads,
// the activity line and the operation journal.
'use strict';
const assert = require('node:assert/strict');
const { describe, it, pageFixture, fullBoot, langCatalog } = require('./harness');

const en = langCatalog().en;

const pages = pageFixture();

function booted(options) { return pages.open(options); }

// The journal as shown: its lines joined with line feeds.
async function journal(h) { return h.page.evaluate(() => document.getElementById('log-text').innerText); }

async function openJournal(h) {
  await h.press('#details-panel-toggle');
  await h.press('#operation-log-toggle');
}

// Resolves after the next animation frame has run (the journal writes in it).
function nextFrame(h) { return h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r()))); }

describe('bars and counters', () => {
  const totals = [
    [37.5, '37.5%', '38%'], [0, '0%', '0%'], [100, '100%', '100%'], [-5, '0%', '0%'], [250, '100%', '100%'], [12.4, '12.4%', '12%'],
  ];
  for (const [value, width, text] of totals) {
    it(`totalProgress ${value} gives a ${width} bar, "${text}" and a strip starting with it`, async () => {
      const h = await booted();
      await h.patch({ totalProgress: value });
      assert.equal(await h.styleWidth('#total-overall-progress'), width);
      assert.equal(await h.text('#progress-percentage'), text);
      assert.equal(await h.text('#status-strip-text'), `${text} · -- / --`);
      assert.equal(await h.styleWidth('#status-strip-bar-fill'), text);
      await h.close();
    });
  }

  it('fileProgress sets the file bar within 0..100 and null leaves it', async () => {
    const h = await booted();
    for (const [value, width] of [[64.2, '64.2%'], [-1, '0%'], [101, '100%'], [null, '100%']]) {
      await h.patch({ fileProgress: value });
      assert.equal(await h.styleWidth('#files-progress-bar'), width);
    }
    await h.close();
  });

  const counts = [
    { text: 'Files: 3 / 10', above: '3 / 10', bar: '30%' },
    { text: 'Файлов: 7/7', above: '7 / 7', bar: '100%' },
    { text: '3 / 0', above: '3 / 0', bar: '0%' },
    { text: '12 / 5 files', above: '12 / 5', bar: '100%' },
    { text: 'checking…', above: 'checking…', bar: '55%' },
  ];
  for (const c of counts) {
    it(`filesCount "${c.text}" shows "${c.above}" above a ${c.bar} file bar`, async () => {
      const h = await booted();
      await h.patch({ fileProgress: 55 });
      await h.patch({ filesCount: c.text });
      assert.equal(await h.text('#downloaded-files-count'), c.text);
      assert.equal(await h.text('#files-progress-text'), c.above);
      assert.equal(await h.styleWidth('#files-progress-bar'), c.bar);
      assert.equal(await h.text('#status-strip-text'), `0% · ${c.text}`);
      await h.close();
    });
  }

  it('in one patch the files counter decides the file bar', async () => {
    const h = await booted();
    await h.patch({ fileProgress: 90, filesCount: 'Files: 1 / 4' });
    assert.equal(await h.styleWidth('#files-progress-bar'), '25%');
    await h.close();
  });

  it('speed and downloaded labels show their texts, empty for empty or false', async () => {
    const h = await booted();
    await h.patch({ speedLabel: '12.4 MB/s', downloadedLabel: '1 GB / 3 GB' });
    assert.deepEqual([await h.text('#current-speed'), await h.text('#downloaded-meta')], ['12.4 MB/s', '1 GB / 3 GB']);
    await h.patch({ speedLabel: false, downloadedLabel: '' });
    assert.deepEqual([await h.text('#current-speed'), await h.text('#downloaded-meta')], ['', '']);
    await h.patch({ speedLabel: null });
    assert.equal(await h.text('#current-speed'), '');
    await h.close();
  });

  it('the status strip follows direct changes of the progress elements', async () => {
    const h = await booted();
    await h.page.evaluate(() => {
      document.getElementById('total-overall-progress').style.width = '61.6%';
      document.getElementById('downloaded-files-count').textContent = '  5 / 9  ';
    });
    await h.page.waitForFunction(() => document.getElementById('status-strip-text').textContent === '62% · 5 / 9');
    assert.equal(await h.styleWidth('#status-strip-bar-fill'), '62%');
    await h.page.evaluate(() => {
      document.getElementById('total-overall-progress').style.width = '';
      document.getElementById('progress-percentage').textContent = '';
      document.getElementById('downloaded-files-count').textContent = '';
    });
    await h.page.waitForFunction(() => document.getElementById('status-strip-text').textContent === '0% · -- / --');
    await h.close();
  });
});

describe('active downloads', () => {
  it('lists the files in the order given, with their bars and small lines', async () => {
    const h = await booted();
    await h.patch({ activeFiles: [
      { path: 'b/<x>.pak', percent: 12.345, downloaded_text: '1 MB / 8 MB', speed_text: '2 MB/s', size_text: 'hidden' },
      { path: 'a.pak', percent: null, downloaded_text: '', speed_text: '' },
      { path: 'c.pak' },
      { path: 'd.pak', percent: 150, speed_text: '1 MB/s' },
    ] });
    const rows = await h.page.evaluate(() => Array.from(document.querySelectorAll('#file-list .file-item')).map((e) => [
      e.querySelector('.file-item-path').textContent, e.querySelector('.file-item-fill').style.width, e.querySelector('.file-item-meta').textContent,
    ]));
    assert.deepEqual(rows, [
      ['b/<x>.pak', '12.3%', '1 MB / 8 MB · 2 MB/s'], ['a.pak', '0%', ' · '], ['c.pak', '0%', ' · '], ['d.pak', '100%', ' · 1 MB/s']]);
    assert.equal((await h.text('#file-list')).includes('hidden'), false);
    await h.close();
  });

  it('an empty list leaves the element empty and the idle hint shows', async () => {
    const h = await booted();
    await h.patch({ activeFiles: [{ path: 'x' }] });
    await h.patch({ activeFiles: [] });
    const s = await h.page.evaluate(() => {
      const el = document.getElementById('file-list');
      return [el.childNodes.length, getComputedStyle(el, '::before').content];
    });
    assert.deepEqual(s, [0, JSON.stringify(en.pressStartUpdate)]);
    await h.close();
  });
});

describe('activity line', () => {
  const lines = [
    { status: 'Downloading', file: 'a.pak', line: 'Downloading · a.pak' },
    { status: 'Checking a.pak now', file: 'a.pak', line: 'Checking a.pak now' },
    { status: '  Ready  ', file: '', line: 'Ready' },
    { status: '', file: ' b.pak ', line: 'b.pak' },
    { status: '', file: false, line: '' },
  ];
  for (const c of lines) {
    it(`status "${c.status}" and file "${c.file}" give "${c.line}"`, async () => {
      const h = await booted();
      await h.patch({ statusText: c.status, fileLabel: c.file });
      assert.equal(await h.text('#launcher-bottom-activity'), c.line);
      await h.close();
    });
  }

  it('is copied into the journal only while the details panel is open, once per distinct line', async () => {
    const h = await booted();
    await h.patch({ statusText: 'Checking files' });
    await openJournal(h);
    await h.press('#details-panel-close');
    await h.press('#details-panel-toggle');
    await h.patch({ statusText: 'Checking files' });
    await h.patch({ fileLabel: 'a.pak' });
    await h.patch({ statusText: 'Source ready (120 ms)' });
    await h.press('#details-panel-close');
    await h.patch({ statusText: 'While closed' });
    await h.press('#details-panel-toggle');
    await h.page.waitForFunction(() => document.getElementById('log-text').innerText.includes('While closed'));
    assert.equal(await journal(h), ['Checking files', 'Checking files · a.pak', 'While closed · a.pak'].join('\n'));
    await h.close();
  });

  it('opening the panel hides the aside, the activity line and the status strip', async () => {
    const h = await booted();
    await h.patch({ homeHeroServers: { rows: [] }, statusText: 'x' });
    await h.page.click('#details-panel-toggle');
    const open = await h.page.evaluate(() => [
      document.getElementById('launcher-root').classList.contains('details-expanded'),
      document.getElementById('details-panel').classList.contains('is-open'),
      document.getElementById('details-panel-toggle').classList.contains('panel-open'),
      ['server-panel', 'launcher-bottom-activity'].map((id) => getComputedStyle(document.getElementById(id)).display),
      getComputedStyle(document.querySelector('.status-strip')).display,
    ]);
    assert.deepEqual(open, [true, true, true, ['none', 'none'], 'none']);
    await h.page.click('#details-panel-toggle');
    assert.deepEqual(await h.page.evaluate(() => [
      document.getElementById('launcher-root').classList.contains('details-expanded'),
      document.getElementById('details-panel').classList.contains('is-open'),
      document.getElementById('details-panel-toggle').classList.contains('panel-open'),
    ]), [false, false, false]);
    await h.close();
  });
});

describe('operation journal', () => {
  it('keeps the trimmed, non-technical, non-repeated lines of a block', async () => {
    const h = await booted();
    await openJournal(h);
    await h.patch({ logText: '  a\n\n   b   \nb\nsee https://updates.example.test/x\nHTTP://LOUD.TEST\nProbe took ( 120 MS ) fine\n(120ms)\nc (12 ms' });
    await h.patch({ logText: 'c (12 ms' });
    await h.patch({ logText: '   ' });
    await h.page.waitForFunction(() => document.getElementById('log-text').innerText.includes('c (12 ms'));
    assert.equal(await journal(h), 'a\nb\nc (12 ms');
    await h.close();
  });

  it('holds at most 12,000 lines: the 12,001st removes the first', async () => {
    const h = await booted();
    await h.page.evaluate(() => {
      for (let i = 1; i <= 12001; i++) window.LauncherUI.applyPatch({ logText: 'line ' + i });
    });
    await openJournal(h);
    const lines = (await journal(h)).split('\n');
    assert.deepEqual([lines.length, lines[0], lines[lines.length - 1]], [12000, 'line 2', 'line 12001']);
    await h.close();
  });

  it('is written once per animation frame, never while collapsed, and scrolled to its end', async () => {
    const h = await booted();
    await h.press('#details-panel-toggle');
    await h.patch({ logText: 'while collapsed' });
    await nextFrame(h);
    assert.equal(await journal(h), '');
    await h.press('#operation-log-toggle');
    assert.equal(await journal(h), 'while collapsed');
    const untilFrame = await h.page.evaluate(() => {
      // One observer call per task that changed the view: the number of writes.
      window.__writes = 0;
      window.__writeObserver = new MutationObserver(() => { window.__writes++; });
      window.__writeObserver.observe(document.getElementById('log-text'), { childList: true, subtree: true, characterData: true });
      for (let i = 0; i < 300; i++) window.LauncherUI.applyPatch({ logText: 'burst ' + i });
      return document.getElementById('log-text').innerText;
    });
    assert.equal(untilFrame, 'while collapsed');
    // Two frames, and past the time at which a write held back by the engine would come.
    await nextFrame(h);
    await nextFrame(h);
    await h.page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    const s = await h.page.evaluate(() => {
      window.__writeObserver.disconnect();
      const el = document.getElementById('log-text');
      return { writes: window.__writes, lines: el.innerText.split('\n').length, atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 1 };
    });
    assert.deepEqual(s, { writes: 1, lines: 301, atEnd: true });
    await h.close();
  });

  it('collapsing empties the view but keeps the lines; the toggle tells its state', async () => {
    const h = await booted();
    await h.press('#details-panel-toggle');
    const toggle = () => h.page.evaluate(() => {
      const b = document.getElementById('operation-log-toggle');
      return [b.title, b.getAttribute('aria-expanded'), document.getElementById('operation-log-wrap').classList.contains('operation-log-wrap--collapsed')];
    });
    assert.deepEqual(await toggle(), [en.operationLogExpand, 'false', true]);
    await h.patch({ logText: 'kept' });
    await h.page.click('#operation-log-toggle');
    assert.deepEqual(await toggle(), [en.operationLogCollapse, 'true', false]);
    assert.equal(await journal(h), 'kept');
    await h.page.click('#operation-log-toggle');
    assert.equal(await journal(h), '');
    await h.patch({ setLang: 'ru' });
    await h.press('#details-panel-close');
    await h.press('#details-panel-toggle');
    await h.press('#operation-log-toggle');
    assert.equal(await journal(h), 'kept');
    assert.equal(await h.attr('#operation-log-toggle', 'title'), langCatalog().ru.operationLogCollapse);
    await h.close();
  });

  // A full journal that keeps growing: every frame must show exactly what a
  // full write of the kept lines shows, while the lines already on screen stay
  // the same elements (a redraw adds the new ones and drops the oldest).
  it('redraws a full journal by adding the new lines and dropping the oldest, with the same result', async () => {
    const h = await booted();
    await h.patch({ logText: Array.from({ length: 12000 }, (_, i) => 'line ' + (i + 1)).join('\n') });
    await openJournal(h);
    const steps = [
      { add: ['line 12001'] },
      { add: ['a', 'a', 'b https://x.test', 'c (5 ms)', 'd'] },
      { add: Array.from({ length: 450 }, (_, i) => 'more ' + i) },
      { add: Array.from({ length: 12500 }, (_, i) => 'flood ' + i) },
      { add: ['after the flood'] },
    ];
    let expected = Array.from({ length: 12000 }, (_, i) => 'line ' + (i + 1));
    for (const step of steps) {
      const kept = await h.page.evaluate((add) => {
        // Mark the element of the newest line: it must survive unless the step drops it.
        const el = document.getElementById('log-text');
        const lines = el.querySelectorAll('.journal-line');
        lines.forEach((x) => { delete x.__mark; });
        const newest = lines[lines.length - 1];
        newest.__mark = true;
        window.LauncherUI.applyPatch({ logText: add.join('\n') });
        return newest.textContent;
      }, step.add);
      for (const line of step.add) {
        if (/https?:\/\/|\(\s*\d+\s*ms\s*\)/i.test(line) || line === expected[expected.length - 1]) continue;
        expected.push(line);
      }
      expected = expected.slice(-12000);
      await nextFrame(h);
      const view = await h.page.evaluate(() => {
        const el = document.getElementById('log-text');
        const marked = Array.from(el.querySelectorAll('.journal-line')).filter((x) => x.__mark);
        const box = el.getBoundingClientRect();
        const lastBox = el.lastElementChild.lastElementChild.getBoundingClientRect();
        return {
          text: el.innerText, marked: marked.map((x) => x.textContent),
          atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 1,
          newestInView: lastBox.top >= box.top - 0.5 && lastBox.bottom <= box.bottom + 0.5,
        };
      });
      assert.equal(view.text, expected.join('\n'));
      assert.deepEqual(view.marked, expected.includes(kept) ? [kept] : [],
        'the newest line before the redraw is ' + (expected.includes(kept) ? 'kept as the same element' : 'dropped'));
      assert.deepEqual([view.atEnd, view.newestInView], [true, true]);
    }
    // Collapsing and expanding again writes the same lines from scratch.
    await h.press('#operation-log-toggle');
    await h.press('#operation-log-toggle');
    assert.equal(await journal(h), expected.join('\n'));
    await h.close();
  });
});
