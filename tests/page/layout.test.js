// The layout at every window size the bundle allows, from its 400 × 300
// floor up, in all six languages, with a 40-character title and long texts
// everywhere: controls must not run under each other, no label may be cut at
// its control's edge, the window buttons, "Play" and the update button must
// stay inside the window and on top where a click lands, the newest journal
// lines must stay inside their panel and long words must wrap inside their
// cards, a featured server's badge stays one line and no word that fits its
// line is broken, and an open header menu hides what lies behind it.
// Everything is judged by the boxes and the pixels the browser laid out.
'use strict';
const assert = require('node:assert/strict');
const { describe, it, pageFixture, langCatalog, backgroundSvg, logoSvg } = require('./harness');

const pages = pageFixture();
const catalog = langCatalog();

const SIZES = [[400, 300], [640, 400], [800, 500], [960, 600], [1200, 750]];
// From this width up the header has room for its links; below it they may fold into a menu.
const LINKS_IN_HEADER_FROM = 800;
// Sizes between the matrix's, where the layout changes its steps.
const BETWEEN_WIDTHS = [400, 440, 560, 720, 880, 1280];
const BETWEEN_HEIGHTS = [300, 340, 430, 560, 800];
const LANGS = ['el', 'en', 'es', 'pt', 'ru', 'uk'];
// Forty characters each, in the script of the language.
const TITLES = {
  latin: 'Legends of the Northern Kingdoms: Reborn',
  cyrillic: 'Хроники Северных Королевств: Возрождение',
  greek: 'Θρύλοι των Βόρειων Βασιλείων: Αναγέννηση',
};
const LONG_WORD = 'Сверхдлиннаяпроверкацелостностифайловбезединогопробела-Extravaganza';
const LONG_LINK = 'https://updates.example.test/game/data/textures/characters/very/long/path/file.pak';

function titleFor(lang) {
  if (lang === 'el') return TITLES.greek;
  return lang === 'ru' || lang === 'uk' ? TITLES.cyrillic : TITLES.latin;
}

function tr(lang, key, vars) {
  let text = catalog[lang][key] || catalog.en[key];
  for (const [k, v] of Object.entries(vars || {})) text = text.split(`{${k}}`).join(String(v));
  return text;
}

function scene(lang) {
  const now = Date.now();
  const iso = (ms) => new Date(now + ms).toISOString();
  const day = 86400000;
  return {
    boot: {
      langCode: lang, projectTitle: titleFor(lang), backgroundDataUrl: backgroundSvg(), logoDataUrl: logoSvg(),
      newsFeedData: [
        { id: 'n1', date: '2025-03-01', title: LONG_WORD, description: 'See ' + LONG_LINK + ' for the notes.', link: 'https://example.test/n1' },
        { id: 'n2', date: '2025-03-08', title: 'Maintenance ' + LONG_WORD, description: 'Short.' },
      ],
      changelogFeedData: [
        { id: 'c1', date: '2025-03-07', title: 'Version 1.0.16 ' + LONG_WORD, body: LONG_WORD + '\n' + LONG_LINK, footer: LONG_WORD },
      ],
    },
    servers: {
      bonus_until_iso: iso(-3 * day),
      rows: [
        { href: 'https://example.test/a', status: 'MAIN', status_label: 'Main', display: { name: 'Aurora Borealis Eternal', rate: 'x1000' }, bonus_timer: true,
          secondaries: [{ type: 'running_days', caption: 'Day 1214' }, { type: 'lang', text: 'EN / RU / UK / EL / ES / PT' }] },
        { href: 'https://example.test/b', status: 'new', status_label: 'New server', badge_pulse: true, display: { single_label: LONG_WORD },
          secondaries: [{ type: 'starts_at', caption: 'Opens in', countdown_to_iso: iso(12 * day + 86399000) }, { type: 'chronicle', text: 'Chronicle of ' + LONG_WORD }] },
        // Ordinary long words in the title, the badge and the tags: none of them is broken.
        { href: 'https://example.test/d', status: 'obt', status_label: 'Experimental', display: { name: 'Interdimensional Chronicles', rate: 'x5' },
          secondaries: [{ type: 'starts_at', caption: 'Открытие через', countdown_to_iso: iso(3 * day) },
            { type: 'chronicle', text: 'Chronicle: Interlude Extraordinaire' }, { type: 'lang', text: 'Multilingual' }] },
        // A badge label without a break must not squeeze the title to a letter per line.
        { href: 'https://example.test/c', status: 'soon', status_label: LONG_WORD, display: { name: 'Nova', rate: LONG_WORD },
          secondaries: [{ type: 'lang', text: LONG_WORD }] },
      ],
    },
    download: [
      { updateRunning: true },
      { statusText: tr(lang, 'launcherFileCheckingStatus', { server: 'Mirror 1', path: 'data/textures/characters_hd.pak' }) },
      { fileLabel: 'data/textures/characters/very/long/path/characters_hd_4k.pak' },
      { fileProgress: 64.2, totalProgress: 99.5 },
      { speedLabel: '112.4 MB/s', downloadedLabel: '12.34 GB / 43.21 GB' },
      { filesCount: tr(lang, 'launcherFilesCountLabel', { done: 123456, total: 123456 }) },
      { activeFiles: [
        { path: 'data/textures/characters/very/long/path/characters_hd_4k.pak', percent: 64.2, downloaded_text: '412.0 MB / 642.0 MB', speed_text: '8.1 MB/s', size_text: '' },
        { path: 'bin/game.exe', percent: 5, downloaded_text: '1.0 MB / 20.0 MB', speed_text: '1.1 MB/s', size_text: '' },
      ] },
    ],
  };
}

// Runs in the page: the problems of the laid-out boxes, as readable lines.
function layoutProblems(spec) {
  const EPS = 0.5;
  const problems = [];
  const viewport = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const shown = (el) => {
    if (!el || !el.getClientRects().length) return false;
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.visibility === 'hidden' || cs.display === 'none' || Number(cs.opacity) === 0) return false;
    }
    return true;
  };
  const name = (el) => (el.id ? '#' + el.id : el.tagName.toLowerCase() + (el.classList[0] ? '.' + el.classList[0] : '')) +
    (el.textContent.trim() ? ' "' + el.textContent.trim().slice(0, 24) + '"' : '');
  const fmt = (r) => `[${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.right)},${Math.round(r.bottom)}]`;
  const inside = (a, b, axis) => a.left >= b.left - EPS && a.right <= b.right + EPS &&
    (axis === 'x' || (a.top >= b.top - EPS && a.bottom <= b.bottom + EPS));
  const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > EPS &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > EPS;
  // The area in which an element shows its content: inside its borders.
  const clientBox = (el) => {
    const r = el.getBoundingClientRect();
    const left = r.left + el.clientLeft;
    const top = r.top + el.clientTop;
    return { left, top, right: left + el.clientWidth, bottom: top + el.clientHeight };
  };
  // A box that shortens its text with an ellipsis shows that text only inside itself.
  const ellipsisBox = (node) => {
    for (let e = node.parentElement; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.textOverflow === 'ellipsis' && cs.overflowX !== 'visible') return clientBox(e);
    }
    return null;
  };
  // The laid-out boxes of an element's text, as far as they are shown.
  const textBoxes = (el) => {
    const boxes = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      const clip = ellipsisBox(n);
      for (const r of range.getClientRects()) {
        const b = clip ? { left: Math.max(r.left, clip.left), right: Math.min(r.right, clip.right), top: r.top, bottom: r.bottom } : r;
        if (b.right - b.left > 0.5 && b.bottom - b.top > 0.5) boxes.push(b);
      }
    }
    return boxes;
  };
  const all = (selectors) => selectors.flatMap((s) => Array.from(document.querySelectorAll(s))).filter(shown);
  // How many lines a set of boxes lies on.
  const lineCount = (rects) => {
    const lines = [];
    for (const r of rects) if (r.width > 0.5 && !lines.some((l) => Math.abs(l - (r.top + r.bottom) / 2) < r.height / 2)) lines.push((r.top + r.bottom) / 2);
    return lines.length;
  };
  const contentWidth = (el) => {
    const cs = getComputedStyle(el);
    return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  };

  for (const g of spec.groups || []) {
    const region = document.querySelector(g.region);
    if (!shown(region)) { problems.push(`${g.region} is not shown`); continue; }
    const rb = region.getBoundingClientRect();
    if (!inside(rb, viewport)) problems.push(`${g.region} ${fmt(rb)} leaves the window`);
    const items = all(g.items);
    if (items.length < (g.least || 1)) problems.push(`${g.region}: only ${items.length} of its controls are shown`);
    items.forEach((el, i) => {
      const b = el.getBoundingClientRect();
      if (!inside(b, rb)) problems.push(`${name(el)} ${fmt(b)} leaves ${g.region} ${fmt(rb)}`);
      for (const other of items.slice(i + 1)) {
        if (el.contains(other) || other.contains(el)) continue;
        if (overlaps(b, other.getBoundingClientRect())) problems.push(`${name(el)} ${fmt(b)} overlaps ${name(other)} ${fmt(other.getBoundingClientRect())}`);
      }
    });
    for (const el of all(g.text || [])) {
      const b = el.getBoundingClientRect();
      for (const t of textBoxes(el)) {
        if (!inside(t, b)) { problems.push(`the text of ${name(el)} ${fmt(t)} is cut at ${fmt(b)}`); break; }
      }
    }
  }
  for (const set of spec.apart || []) {
    const els = all(set);
    els.forEach((el, i) => {
      for (const other of els.slice(i + 1)) {
        if (overlaps(el.getBoundingClientRect(), other.getBoundingClientRect())) problems.push(`${name(el)} overlaps ${name(other)}`);
      }
    });
  }
  for (const c of spec.contained || []) {
    for (const item of all([c.items])) {
      const b = item.getBoundingClientRect();
      const box = item.closest(c.within);
      if (box && !inside(b, clientBox(box), 'x')) problems.push(`${name(item)} ${fmt(b)} is wider than ${c.within}`);
      for (const t of textBoxes(item)) {
        if (!inside(t, b, 'x')) { problems.push(`a text of ${name(item)} ${fmt(t)} runs past its edge ${fmt(b)}`); break; }
      }
    }
  }
  // Texts that wrap between words: a word (up to a blank, or up to and with a
  // hyphen or a slash) may lie on two lines only when it is wider than the
  // widest line its row could give it, the row's width beside its icon less
  // what the text's own box takes around it.
  for (const c of spec.words || []) {
    const broken = [];
    for (const item of all([c.items])) {
      const row = item.closest(c.row);
      const icon = row && row.querySelector(c.beside);
      if (!icon) { problems.push(`${name(item)} has no ${c.row} with ${c.beside}`); continue; }
      const beside = contentWidth(row) - icon.getBoundingClientRect().width - parseFloat(getComputedStyle(row).columnGap || '0');
      const walker = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        let block = n.parentElement;
        while (block !== item && getComputedStyle(block).display === 'inline') block = block.parentElement;
        const widest = beside - (item.getBoundingClientRect().width - contentWidth(block));
        const words = /[^\s\-\/]+[\-\/]?/g;
        for (let m = words.exec(n.data); m; m = words.exec(n.data)) {
          const range = document.createRange();
          range.setStart(n, m.index);
          range.setEnd(n, m.index + m[0].length);
          if (lineCount(range.getClientRects()) > 1) broken.push({ item, node: n, word: m[0], widest });
        }
      }
    }
    // Each broken word's width on one line, measured in its own font in one layout.
    const probes = broken.map((b) => {
      const probe = document.createElement('span');
      probe.style.cssText = 'position: absolute; left: 0; top: 0; visibility: hidden; white-space: nowrap';
      probe.textContent = b.word;
      b.node.parentNode.insertBefore(probe, b.node);
      return probe;
    });
    const widths = probes.map((p) => p.getBoundingClientRect().width);
    for (const p of probes) p.remove();
    broken.forEach((b, i) => {
      if (widths[i] <= b.widest + EPS) {
        problems.push(`"${b.word}" (${Math.round(widths[i])} px) is broken in ${name(b.item)}, whose line could be ${Math.round(b.widest)} px`);
      }
    });
  }
  // Labels that stay one line, shortened with an ellipsis where they must be.
  for (const sel of spec.whole || []) {
    for (const el of all([sel])) {
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = lineCount(range.getClientRects());
      if (lines > 1) problems.push(`${name(el)} is split over ${lines} lines`);
      if (el.scrollWidth > el.clientWidth + EPS && getComputedStyle(el).textOverflow !== 'ellipsis') problems.push(`${name(el)} is cut without an ellipsis`);
    }
  }
  // An open menu hides what lies behind it: its background is opaque and
  // every point of its items is the menu's own where a click lands; `over`
  // names what it must be open over for the check to mean something.
  for (const m of spec.covers || []) {
    const panel = document.querySelector(m.panel);
    if (!shown(panel)) { problems.push(`${m.panel} is not open`); continue; }
    const bg = getComputedStyle(panel).backgroundColor.match(/[\d.]+/g).map(Number);
    if (bg.length > 3 && bg[3] < 1) problems.push(`${m.panel} is see-through: ${getComputedStyle(panel).backgroundColor}`);
    for (let e = panel; e; e = e.parentElement) {
      if (Number(getComputedStyle(e).opacity) < 1) problems.push(`${m.panel} is see-through: ${name(e)} has opacity ${getComputedStyle(e).opacity}`);
    }
    let over = false;
    for (const item of all([m.items])) {
      const b = item.getBoundingClientRect();
      for (const fx of [0.1, 0.5, 0.9]) {
        for (const fy of [0.2, 0.5, 0.8]) {
          const x = b.left + (b.right - b.left) * fx;
          const y = b.top + (b.bottom - b.top) * fy;
          const stack = document.elementsFromPoint(x, y);
          if (!stack.length || !item.contains(stack[0])) problems.push(`${name(item)} at ${Math.round(x)},${Math.round(y)} is under ${stack.length ? name(stack[0]) : 'nothing'}`);
          if (stack.some((e) => (m.over || []).some((s) => e.matches(s)))) over = true;
        }
      }
    }
    if (m.over && !over) problems.push(`${m.panel} is not open over ${m.over.join(', ')}`);
  }
  // What a player must always reach: shown, inside the window and the topmost
  // element where a click at its centre lands.
  for (const sel of spec.reachable || []) {
    const el = document.querySelector(sel);
    if (!shown(el)) { problems.push(`${sel} is not shown`); continue; }
    const b = el.getBoundingClientRect();
    if (!inside(b, viewport)) { problems.push(`${sel} ${fmt(b)} leaves the window`); continue; }
    const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
    if (!hit || !el.contains(hit)) problems.push(`${sel} ${fmt(b)} is covered by ${hit ? name(hit) : 'nothing'}`);
  }
  // Columns that keep their share of a row however long the words beside them.
  for (const c of spec.share || []) {
    for (const item of all([c.items])) {
      const row = item.closest(c.within);
      if (!row) continue;
      const w = item.getBoundingClientRect().width;
      const rw = row.getBoundingClientRect().width;
      if (w < rw * c.least) problems.push(`${name(item)} is ${Math.round(w)} px wide in ${c.within} of ${Math.round(rw)}`);
    }
  }
  if (spec.newest) {
    // The last laid-out lines of text in the journal, however it is built.
    const log = document.querySelector(spec.newest.log);
    const panel = document.querySelector(spec.newest.panel);
    const walker = document.createTreeWalker(log, NodeFilter.SHOW_TEXT);
    const rects = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0.5) rects.push(r);
    }
    const newest = rects.slice(-spec.newest.count);
    if (newest.length < spec.newest.count) problems.push(`the journal shows ${newest.length} lines`);
    const view = clientBox(log);
    const pb = panel.getBoundingClientRect();
    for (const t of newest) {
      if (!inside(t, view) || !inside(t, pb)) problems.push(`a newest journal line ${fmt(t)} is outside its view ${fmt(view)} or panel ${fmt(pb)}`);
    }
  }
  return problems;
}

const HEADER = {
  region: '#launcher-header', least: 10,
  items: ['#launcher-logo-img', '#project-title', '.header-link', '.social-btn', '#header-more-trigger', '#lang-dropdown-trigger',
    '#version-text', '.win-btn'],
  text: ['.header-link', '#lang-dropdown-trigger', '#version-text'],
};
// The header with its links folded into the menu: logo, title, menu, language, version and the window buttons.
const HEADER_WITH_MENU = { ...HEADER, least: 7 };
// The open menu holds every link and social button of the boot.
const HEADER_MENU = {
  region: '#header-more-panel', least: 7, items: ['.header-link', '.social-btn'], text: ['#header-more-panel .header-link'],
};
const REACHABLE = ['#win-minimize', '#win-close', '#btn-play-game'];
const ACTIONS = {
  region: '#bottom-actions', least: 6,
  items: ['#launcher-bottom-activity', '.status-strip-label', '.status-strip-bar', '#status-strip-text', '.actions-buttons > .btn', '#btn-play-game'],
  text: ['.actions-buttons > .btn', '#btn-play-game', '#status-strip-text', '.status-strip-label'],
};
const BOTTOM_BAR = {
  region: '#bottom-bar', least: 4,
  items: ['#settings-btn-launcher', '#mirror-server-btn', '.bar-stat'],
  text: ['#mirror-server-btn', '.bar-stat'],
};
const RAIL = { region: '#launcher-rail', least: 2, items: ['.rail-toggle'], text: ['.rail-toggle'] };
const REGIONS = ['#launcher-header', '#launcher-rail', '#bottom-actions', '#bottom-bar', '#server-panel', '#details-panel',
  '#news-column-wrap', '#changelog-column-wrap'];
const DETAILS = {
  region: '#details-panel', least: 4,
  items: ['.details-head', '.progress-row', '#file-list', '#operation-log-wrap'],
  text: ['.details-head h2', '.progress-row-head', '.operation-log-toggle'],
};

function dialog(id, least) {
  return { region: `#${id} .modal-dialog`, least, items: [`#${id} .modal-foot .btn`, `#${id} .modal-head h2`, `#${id} .modal-head .icon-btn`],
    text: [`#${id} .modal-foot .btn`, `#${id} .modal-head h2`, `#${id} .settings-label`, `#${id} .check-row`, `#${id} .mirror-picker-btn`] };
}

// Runs in the page: the whole scene, state by state, with the checks of each
// state; returns every problem found.
async function runScene(args, problemsOf) {
  const ui = window.LauncherUI;
  const press = (sel) => document.querySelector(sel).click();
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const problems = [];
  const check = (state, spec) => { for (const p of problemsOf(spec)) problems.push(`${state}: ${p}`); };
  const c = args.checks;
  const folded = () => {
    const menu = document.getElementById('header-more-trigger');
    return !!menu && getComputedStyle(menu).display !== 'none';
  };

  // Booted in English and switched, as a player does: the layout must follow the new texts.
  ui.applyPatch({ setLang: args.lang, syncHeaderLang: args.lang });
  ui.applyPatch({ homeHeroServers: args.servers });
  for (const p of args.download) ui.applyPatch(p);
  await document.fonts.ready;
  // The bottom bar is fitted to its statistics once per frame.
  await frame();
  if (folded() && !args.menuAllowed) problems.push('the header folds its links into a menu');
  const header = folded() ? c.headerWithMenu : c.header;
  check('downloading', {
    groups: [header, c.actions, c.bottomBar, c.rail], apart: [c.regions], contained: [c.hero, c.badge], share: [c.heroTitle],
    words: [c.heroWords], whole: [c.badge.items], reachable: [...c.reachable, '#cancel-download-btn'],
  });
  ui.applyPatch({ updateRunning: false, statusText: args.idleStatus });
  check('idle', { groups: [header, c.actions], apart: [c.regions], reachable: [...c.reachable, '#update-game-btn'] });
  if (folded()) {
    press('#header-more-trigger');
    check('header menu', { groups: [c.headerMenu], covers: [c.headerMenuCovers], reachable: Array.from(document.querySelectorAll('#header-more-panel button'))
      .filter((b) => !b.hidden).map((b) => (b.id ? '#' + b.id : '.' + b.classList[1])) });
    press('#header-more-trigger');
  }
  press('#lang-dropdown-trigger');
  check('language menu', { covers: [c.langMenuCovers] });
  press('#lang-dropdown-trigger');

  press('#details-panel-toggle');
  press('#operation-log-toggle');
  for (let i = 1; i <= 300; i++) {
    ui.applyPatch({ logText: i % 50 === 25 ? `Step ${i}: ${args.longWord} ${args.longWord}` : `Step ${i}: ${i * 37} files checked` });
  }
  await frame();
  check('details', {
    groups: [c.details, c.detailsButtons], apart: [c.regions], reachable: [...c.reachable, '#update-game-btn'],
    contained: [{ items: '#log-text', within: '#details-panel' }],
    newest: { log: '#log-text', panel: '#details-panel', count: 2 },
  });
  press('#details-panel-close');

  press('#news-toggle-btn');
  check('news', { apart: [c.regions], contained: [{ items: '.news-item', within: '#news-container' }], reachable: c.reachable });
  press('#changelog-toggle-btn');
  check('changelog', {
    apart: [c.regions], contained: [{ items: '.changelog-block', within: '#changelog-container' }], reachable: c.reachable,
  });
  press('#changelog-toggle-btn');

  ui.applyPatch({ settings: { visible: true, maxDownloads: 20, cacheEnabled: true, langCode: args.lang } });
  check('settings', { groups: [c.settings] });
  ui.applyPatch({ settings: { visible: false } });
  ui.applyPatch({ modal: args.mirrorDialog });
  check('mirror dialog', { groups: [c.modal] });
  return problems;
}

const CHECKS = {
  header: HEADER, headerWithMenu: HEADER_WITH_MENU, headerMenu: HEADER_MENU, reachable: REACHABLE,
  actions: ACTIONS, bottomBar: BOTTOM_BAR, rail: RAIL, regions: REGIONS, details: DETAILS,
  detailsButtons: { ...ACTIONS, items: ['.actions-buttons > .btn', '#btn-play-game'], least: 4 },
  hero: { items: '.mmorpg-server-row', within: '#server-panel-hero-wrap' },
  badge: { items: '.mmorpg-server-row__badge', within: '.mmorpg-server-row' },
  heroTitle: { items: '.mmorpg-server-row__title', within: '.mmorpg-server-row', least: 1 / 3 },
  heroWords: { items: '.mmorpg-server-row__title, .mmorpg-server-row__meta', row: '.mmorpg-server-row', beside: '.mmorpg-server-row__icon' },
  headerMenuCovers: { panel: '#header-more-panel', items: '#header-more-panel button:not([hidden])', over: ['.mmorpg-server-row'] },
  langMenuCovers: { panel: '#lang-dropdown-panel', items: '.lang-dropdown-option' },
  settings: dialog('settings-modal', 4), modal: dialog('app-modal', 3),
};

// The pixels of the open header menu's items with the page behind them, and
// with everything behind them hidden: they are the same when nothing shows
// through. Returns the problem, or null (also when the header has no menu).
async function menuShowsThrough(page) {
  const clip = await page.evaluate(() => {
    const trigger = document.getElementById('header-more-trigger');
    if (getComputedStyle(trigger).display === 'none') return null;
    trigger.click();
    const panel = document.getElementById('header-more-panel').getBoundingClientRect();
    const items = Array.from(document.querySelectorAll('#header-more-panel button:not([hidden])')).map((b) => b.getBoundingClientRect());
    const left = Math.ceil(Math.max(panel.left + 1, Math.min(...items.map((r) => r.left))));
    const top = Math.ceil(Math.max(panel.top + 1, Math.min(...items.map((r) => r.top))));
    const right = Math.floor(Math.min(panel.right - 1, Math.max(...items.map((r) => r.right))));
    const bottom = Math.floor(Math.min(panel.bottom - 1, Math.max(...items.map((r) => r.bottom))));
    return { x: left, y: top, width: right - left, height: bottom - top };
  });
  if (!clip) return null;
  const shot = () => page.screenshot({ clip, animations: 'disabled', caret: 'hide' });
  const over = await shot();
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('body > *, #launcher-root > *')) {
      if (!el.contains(document.getElementById('header-more-panel'))) el.style.visibility = 'hidden';
    }
  });
  const alone = await shot();
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('body > *, #launcher-root > *')) el.style.visibility = '';
    document.getElementById('header-more-trigger').click();
  });
  return over.equals(alone) ? null : 'what lies behind the open header menu shows through its items';
}

describe('layout at every allowed window size and language', () => {
  for (const [width, height] of SIZES) {
    for (const lang of LANGS) {
      it(`${width} × ${height}, ${lang}: nothing overlaps or is cut`, async () => {
        const s = scene(lang);
        const h = await pages.open({ viewport: { width, height }, boot: { ...s.boot, langCode: 'en' } });
        const args = {
          lang, servers: s.servers, download: s.download, checks: CHECKS, longWord: LONG_WORD, menuAllowed: width < LINKS_IN_HEADER_FROM,
          idleStatus: tr(lang, 'launcherSettingsUpdatedStatus'),
          mirrorDialog: {
            visible: true, title: tr(lang, 'launcherMirrorErrorTitle'), message: tr(lang, 'launcherMirrorErrorIntro') + '\n\n' + LONG_LINK,
            hint: '', primary: tr(lang, 'launcherOk'), secondary: null,
            mirrorChoices: [{ name: 'Primary', url: 'https://updates.example.test' }, { name: '', url: LONG_LINK }],
          },
        };
        const problems = await h.page.evaluate(`(${runScene})(${JSON.stringify(args)}, ${layoutProblems})`);
        await h.patch({ modal: { visible: false } });
        const through = await menuShowsThrough(h.page);
        if (through) problems.push(through);
        assert.deepEqual(problems, []);
        await h.close();
      });
    }
  }
});

// Runs in the page at one window size: the bars and the controls a player
// must reach, downloading and idle, with the details open and the journal
// expanded; returns every problem found.
async function essentialsAt(args, problemsOf) {
  const ui = window.LauncherUI;
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const c = args.checks;
  const press = (sel) => document.querySelector(sel).click();
  const menu = document.getElementById('header-more-trigger');
  const header = getComputedStyle(menu).display !== 'none' ? c.headerWithMenu : c.header;
  const problems = [];
  for (const busy of [true, false]) {
    ui.applyPatch({ updateRunning: busy });
    await frame();
    const slot = busy ? '#cancel-download-btn' : '#update-game-btn';
    for (const p of problemsOf({ groups: [header, c.actions, c.bottomBar, c.rail], apart: [c.regions], reachable: [...c.reachable, slot] })) {
      problems.push(`${busy ? 'downloading' : 'idle'}: ${p}`);
    }
  }
  press('#details-panel-toggle');
  press('#operation-log-toggle');
  await frame();
  for (const p of problemsOf({
    groups: [c.details, c.detailsButtons], apart: [c.regions], reachable: [...c.reachable, '#update-game-btn'],
    newest: { log: '#log-text', panel: '#details-panel', count: 2 },
  })) problems.push(`details: ${p}`);
  press('#operation-log-toggle');
  press('#details-panel-close');
  return problems;
}

describe('the controls a player must reach at the sizes between', () => {
  for (const lang of LANGS) {
    it(`${lang}: every width and height keeps the window buttons, Play and the update button in reach`, async () => {
      const s = scene(lang);
      const first = { width: BETWEEN_WIDTHS[0], height: BETWEEN_HEIGHTS[0] };
      const h = await pages.open({ viewport: first, boot: { ...s.boot, langCode: lang } });
      await h.patch({ homeHeroServers: s.servers });
      for (const p of s.download) await h.patch(p);
      for (let i = 1; i <= 40; i++) await h.patch({ logText: `Step ${i}: ${i * 37} files checked` });
      const problems = [];
      for (const width of BETWEEN_WIDTHS) {
        for (const height of BETWEEN_HEIGHTS) {
          await h.page.setViewportSize({ width, height });
          const found = await h.page.evaluate(`(${essentialsAt})(${JSON.stringify({ checks: CHECKS })}, ${layoutProblems})`);
          for (const p of found) problems.push(`${width} × ${height} ${p}`);
        }
      }
      // The fixture resizes the next test's page from the size it gave this one.
      await h.page.setViewportSize(first);
      assert.deepEqual(problems, []);
      await h.close();
    });
  }
});
