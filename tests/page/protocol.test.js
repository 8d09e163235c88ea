// The page's structure and host protocol: boot, patches, translation helpers,
// every control's command, the drag and context-menu rules and the dialogs.
'use strict';
const assert = require('node:assert/strict');
const { describe, it, pageFixture, fullBoot, langCatalog } = require('./harness');

const en = langCatalog().en;
const ru = langCatalog().ru;
// A one-pixel PNG served for the background-address case.
const PIXEL_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const pages = pageFixture();

describe('before boot', () => {
  it('shows the markup defaults', async () => {
    const h = await pages.open({ pristine: true, boot: false });
    const state = await h.page.evaluate(() => ({
      title: document.title,
      projectTitle: document.getElementById('project-title').textContent,
      lang: document.getElementById('lang-dropdown-current').textContent,
      pct: document.getElementById('progress-percentage').textContent,
      files: document.getElementById('files-progress-text').textContent,
      count: document.getElementById('downloaded-files-count').textContent,
      strip: document.getElementById('status-strip-text').textContent,
      linksHidden: Array.from(document.querySelectorAll('.accountLink,.registrationLink,.forumLink,.supportLink,.donateLink,#social-telegram,#social-discord')).every((b) => b.hidden),
      asideHidden: document.getElementById('server-panel').hidden,
      dialogs: ['settings-modal', 'app-modal', 'mirror-picker-modal'].map((id) => getComputedStyle(document.getElementById(id)).display),
      cancel: [document.getElementById('cancel-download-btn').hidden, document.getElementById('cancel-download-btn').disabled],
      columnsClosed: ['news-column-wrap', 'changelog-column-wrap'].every((id) => document.getElementById(id).classList.contains('is-closed')),
      detailsOpen: document.getElementById('details-panel').classList.contains('is-open'),
      journalCollapsed: document.getElementById('operation-log-wrap').classList.contains('operation-log-wrap--collapsed'),
      mirrorHidden: document.getElementById('mirror-server-btn').hidden,
      api: ['boot', 'applyPatch', 'setLang'].map((k) => typeof window.LauncherUI[k]),
      helpers: ['ipcSend', 'i18nPack', 't', 'applyStaticI18n', 'esc'].map((k) => typeof window[k]),
    }));
    assert.deepEqual(state, {
      title: 'Launcher', projectTitle: 'Launcher', lang: 'EN', pct: '0%', files: '-- / --', count: '-- / --',
      strip: '0% · -- / --', linksHidden: true, asideHidden: true, dialogs: ['none', 'none', 'none'],
      cancel: [true, true], columnsClosed: true, detailsOpen: false, journalCollapsed: true, mirrorHidden: true,
      api: ['function', 'function', 'function'], helpers: ['function', 'function', 'function', 'function', 'function'],
    });
    await h.close();
  });
});

describe('markup', () => {
  it("its label texts are the English table's texts", async () => {
    const h = await pages.open({ pristine: true, boot: false });
    const labels = await h.page.evaluate(() => Array.from(document.querySelectorAll('[data-i18n],[data-i18n-html]')).map((e) => (
      e.hasAttribute('data-i18n') ? [e.getAttribute('data-i18n'), e.textContent] : [e.getAttribute('data-i18n-html'), e.innerHTML])));
    assert.ok(labels.length > 25);
    for (const [key, text] of labels) assert.equal(text, en[key], key);
    assert.equal(await h.attr('#file-list', 'data-empty-text'), en.pressStartUpdate);
    await h.close();
  });
});

describe('boot', () => {
  it('applies every key of the boot configuration', async () => {
    const h = await pages.open({ boot: {
      backgroundDataUrl: 'data:image/png;base64,' + PIXEL_PNG.toString('base64'),
      logoDataUrl: 'data:image/png;base64,' + PIXEL_PNG.toString('base64'),
      serverPanel: true,
      newsFeedData: [{ id: '1', title: 'Hello' }],
      changelogFeedData: [{ id: '2', title: 'v2' }],
    } });
    const s = await h.page.evaluate(() => {
      const q = (sel) => document.querySelector(sel);
      return {
        title: document.title,
        projectTitle: q('#project-title').textContent,
        version: q('#version-text').textContent,
        htmlLang: document.documentElement.lang,
        links: Array.from(document.querySelectorAll('.accountLink,.registrationLink,.forumLink,.supportLink,.donateLink,#social-telegram,#social-discord')).map((b) => b.hidden),
        linkLabel: q('.accountLink span').textContent,
        linkIcon: !!q('.accountLink i.fa-user'),
        bg: [q('#launcher-bg-img').getAttribute('src').slice(0, 22), q('#launcher-bg-img').classList.contains('is-visible')],
        logo: [q('#launcher-logo-img').getAttribute('src').slice(0, 22), q('#launcher-logo-img').classList.contains('is-visible')],
        play: [q('#launch-buttons-container #btn-play-game.btn-launch-play') !== null, q('#btn-play-game').textContent.trim()],
        aside: [q('#server-panel').hidden, q('#server-panel-hero-wrap').hidden, window.__serverPanelHero],
        mirror: [q('#mirror-server-btn').hidden, q('#mirror-server-btn').textContent.trim(), q('#mirror-server-btn').title],
        settingsTitle: q('#settings-btn-launcher').title,
        titles: [q('.forumLink').title, q('#full-update-btn').title, q('#details-panel-toggle').title],
        emptyText: q('#file-list').getAttribute('data-empty-text'),
        update: q('#update-game-btn').textContent.trim(),
        news: q('#news-container .news-item-title').textContent,
        changelog: q('#changelog-container .changelog-title').textContent,
        mirrorBoot: window.__mirrorBoot,
        i18n: [window.__i18n.code, window.__i18n.flat === window.__i18n.catalog.en],
        html: q('[data-i18n-html="saveToAppData"]').innerHTML,
      };
    });
    assert.deepEqual(s, {
      title: 'Dovrik', projectTitle: 'Dovrik', version: 'v1.0.16', htmlLang: 'en',
      links: [false, false, false, false, false, false, false], linkLabel: en.myAccount, linkIcon: true,
      bg: ['data:image/png;base64,', true], logo: ['data:image/png;base64,', true],
      play: [true, en.launcherPlay], aside: [false, false, true],
      mirror: [false, en.launcherMirrorServerButton, en.launcherProblemsTooltip],
      settingsTitle: en.settings, titles: [en.forum, en.fullFileCheck, en.moreDetails], emptyText: en.pressStartUpdate, update: en.startUpdateGame,
      news: 'Hello', changelog: 'v2',
      mirrorBoot: {
        updateMirrors: fullBoot().updateMirrors, showMirrorPicker: true, mirrorPreferredUrl: '', mirrorActiveUrl: '',
      },
      // The translation's markup, its cache folder link made a Tab stop.
      i18n: ['en', true], html: en.saveToAppData.replace('class="clickable-link"', 'class="clickable-link" tabindex="0" role="link"'),
    });
    await h.close();
  });

  it('translates the static texts, with English for keys the language lacks', async () => {
    const h = await pages.open({ boot: { langCode: 'ru' } });
    const s = await h.page.evaluate(() => ({
      update: document.querySelector('#update-game-btn').textContent.trim(),
      cancel: document.querySelector('#cancel-download-btn').textContent.trim(),
      lang: document.getElementById('lang-dropdown-current').textContent,
      active: Array.from(document.querySelectorAll('.lang-dropdown-option.active')).map((o) => o.dataset.lang),
      switcher: document.getElementById('lang-switcher').value,
      htmlLang: document.documentElement.lang,
    }));
    assert.equal(s.update, ru.startUpdateGame);
    assert.equal(s.cancel, ru.launcherCancelUpdate || en.launcherCancelUpdate);
    assert.deepEqual([s.lang, s.active, s.switcher, s.htmlLang], ['RU', ['ru'], 'ru', 'ru']);
    await h.close();
  });

  it('survives a partial or empty configuration', async () => {
    const h = await pages.open({ boot: false });
    for (const cfg of [{}, null, 'text', { langCatalog: 'x', urls: null, updateMirrors: 'no', feedSeen: 5 }]) {
      await h.boot(cfg);
    }
    const s = await h.page.evaluate(() => ({
      title: document.title,
      aside: document.getElementById('server-panel').hidden,
      mirror: document.getElementById('mirror-server-btn').hidden,
      links: document.querySelector('.accountLink').hidden,
      play: !!document.getElementById('btn-play-game'),
      news: document.getElementById('news-container').textContent,
    }));
    // Without a table a key stands for itself.
    assert.deepEqual(s, { title: 'Launcher', aside: true, mirror: true, links: true, play: true, news: 'newsNotFoundText' });
    await h.close();
  });

  it('hides link buttons whose address is blank and shows a trimmed one', async () => {
    const h = await pages.open({ boot: { urls: { telegram: '   ', forum: '  https://forum.example.test  ', discord: 7 } } });
    assert.equal(await h.isHidden('#social-telegram'), true);
    assert.equal(await h.isHidden('#social-discord'), true);
    assert.equal(await h.isHidden('.accountLink'), true);
    await h.page.click('.forumLink');
    assert.deepEqual(await h.ipc(), [{ cmd: 'open_url', url: 'https://forum.example.test' }]);
    await h.close();
  });

  it('takes the background address when there is no data address, and clears pictures on an empty one', async () => {
    const h = await pages.open({ boot: { backgroundDataUrl: null, backgroundImageUrl: '  http://images.test/bg.png ' }, serve: { 'http://images.test/bg.png': { body: PIXEL_PNG.toString('latin1'), contentType: 'image/png' } } });
    assert.equal(await h.attr('#launcher-bg-img', 'src'), 'http://images.test/bg.png');
    assert.equal(await h.hasClass('#launcher-bg-img', 'is-visible'), true);
    await h.boot(fullBoot({ backgroundDataUrl: '', backgroundImageUrl: '', logoDataUrl: null }));
    assert.equal(await h.attr('#launcher-bg-img', 'src'), null);
    assert.equal(await h.hasClass('#launcher-bg-img', 'is-visible'), false);
    assert.equal(await h.hasClass('#launcher-logo-img', 'is-visible'), false);
    await h.close();
  });

  it('boots again from scratch: journal and activity are emptied, one Play button', async () => {
    const h = await pages.open();
    await h.patch({ statusText: 'Working', logText: 'line one' });
    await h.press('#details-panel-toggle');
    await h.press('#operation-log-toggle');
    assert.equal(await h.page.evaluate(() => document.getElementById('log-text').innerText), 'line one\nWorking');
    await h.boot(fullBoot());
    const s = await h.page.evaluate(() => ({
      log: document.getElementById('log-text').textContent,
      activity: document.getElementById('launcher-bottom-activity').textContent,
      act: window.__qxActivity,
      plays: document.querySelectorAll('#btn-play-game').length,
    }));
    assert.deepEqual(s, { log: '', activity: '', act: { status: '', file: '' }, plays: 1 });
    await h.close();
  });
});

describe('language', () => {
  const cases = [
    { code: 'uk', label: 'UA', table: 'uk' },
    { code: 'ru', label: 'RU', table: 'ru' },
    { code: 'de', label: 'DE', table: 'en' },
    { code: 'constructor', label: 'CONSTRUCTOR', table: 'en' },
  ];
  for (const c of cases) {
    it(`setLang(${c.code}) shows the ${c.table} table and the label ${c.label}`, async () => {
      const h = await pages.open();
      await h.patch({ setLang: c.code, syncHeaderLang: c.code });
      const table = langCatalog()[c.table];
      assert.equal(await h.text('#lang-dropdown-current'), c.label);
      assert.equal((await h.text('#update-game-btn')).trim(), table.startUpdateGame);
      assert.equal((await h.text('#btn-play-game')).trim(), table.launcherPlay);
      assert.equal(await h.page.evaluate(() => document.documentElement.lang), c.code);
      await h.close();
    });
  }

  it('ignores an empty language and changes nothing', async () => {
    const h = await pages.open({ boot: { langCode: 'ru' } });
    await h.patch({ setLang: '' });
    await h.page.evaluate(() => window.LauncherUI.setLang(''));
    assert.equal(await h.text('#lang-dropdown-current'), 'RU');
    assert.equal(await h.page.evaluate(() => window.__i18n.code), 'ru');
    await h.close();
  });

  it('t() falls back to English, then to the key, and fills placeholders', async () => {
    const h = await pages.open({ boot: {
      langCatalog: { en: { a: 'A {x} and {x}', b: 'B-en', c: 'C-en' }, xx: { a: 'Xa {x}', b: '', d: 5 } },
      langCode: 'xx',
    } });
    const r = await h.page.evaluate(() => [
      window.t('a', { x: 1 }), window.t('b'), window.t('c'), window.t('d'), window.t('zz'),
      window.t('a', { y: 2 }), window.esc('<a href="x">&</a>'), window.esc(null), window.esc(undefined), window.esc(0),
      window.i18nPack('nope') === window.__i18n.flatEn,
    ]);
    assert.deepEqual(r, ['Xa 1', 'B-en', 'C-en', 'd', 'zz', 'Xa {x}', '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;', '', '', '0', true]);
    await h.close();
  });
});

describe('controls', () => {
  const simple = [
    ['#win-minimize', [{ cmd: 'minimize' }]],
    ['#win-close', [{ cmd: 'exit' }]],
    ['.accountLink', [{ cmd: 'open_url', url: 'https://example.test/account' }]],
    ['.registrationLink', [{ cmd: 'open_url', url: 'https://example.test/register' }]],
    ['.forumLink', [{ cmd: 'open_url', url: 'https://forum.example.test' }]],
    ['.supportLink', [{ cmd: 'open_url', url: 'https://example.test/support' }]],
    ['.donateLink', [{ cmd: 'open_url', url: 'https://example.test/donate' }]],
    ['#social-telegram', [{ cmd: 'open_url', url: 'https://t.example.test/channel' }]],
    ['#social-discord', [{ cmd: 'open_url', url: 'https://discord.example.test/invite' }]],
    ['#full-update-btn', [{ cmd: 'start_check', full_scan: true }]],
    ['#update-game-btn', [{ cmd: 'start_check', full_scan: false }]],
    ['#btn-play-game', [{ cmd: 'start_game' }]],
    ['#settings-btn-launcher', [{ cmd: 'open_settings' }]],
  ];
  for (const [sel, expected] of simple) {
    it(`${sel} sends ${expected[0].cmd}`, async () => {
      const h = await pages.open();
      await h.page.click(sel);
      assert.deepEqual(await h.ipc(), expected);
      await h.close();
    });
  }

  it('the language options send set_language and wait for the host', async () => {
    const h = await pages.open();
    for (const code of ['ru', 'uk', 'en']) {
      await h.page.click('#lang-dropdown-trigger');
      assert.equal(await h.hasClass('#header-lang-dropdown', 'open'), true);
      await h.page.click(`.lang-dropdown-option[data-lang="${code}"]`);
      assert.equal(await h.hasClass('#header-lang-dropdown', 'open'), false);
    }
    assert.deepEqual(await h.ipc(), [
      { cmd: 'set_language', code: 'ru' }, { cmd: 'set_language', code: 'uk' }, { cmd: 'set_language', code: 'en' }]);
    assert.equal(await h.text('#lang-dropdown-current'), 'EN');
    // A second click on the trigger closes it; a click elsewhere closes it too.
    await h.page.click('#lang-dropdown-trigger');
    await h.page.click('#lang-dropdown-trigger');
    assert.equal(await h.hasClass('#header-lang-dropdown', 'open'), false);
    await h.page.click('#lang-dropdown-trigger');
    await h.page.mouse.click(600, 300);
    assert.equal(await h.hasClass('#header-lang-dropdown', 'open'), false);
    await h.close();
  });

  it('the busy state swaps Update for Cancel and locks the full check', async () => {
    const h = await pages.open();
    await h.patch({ updateRunning: true });
    const busy = await h.page.evaluate(() => ['update-game-btn', 'cancel-download-btn', 'full-update-btn']
      .map((id) => [document.getElementById(id).hidden, document.getElementById(id).disabled]));
    assert.deepEqual(busy, [[true, true], [false, false], [false, true]]);
    await h.page.click('#cancel-download-btn');
    assert.deepEqual(await h.ipc(), [{ cmd: 'cancel_update' }]);
    await h.patch({ updateRunning: 'yes' });
    await h.patch({ updateRunning: false });
    const idle = await h.page.evaluate(() => ['update-game-btn', 'cancel-download-btn', 'full-update-btn']
      .map((id) => [document.getElementById(id).hidden, document.getElementById(id).disabled]));
    assert.deepEqual(idle, [[false, false], [true, true], [false, false]]);
    await h.close();
  });

  const parallelCases = [
    ['7', 7], ['12.9', 12], ['', null], ['-3', -3], ['020', 20],
  ];
  for (const [value, expected] of parallelCases) {
    it(`Save sends max_parallel_downloads ${expected} for the field text "${value}"`, async () => {
      const h = await pages.open();
      await h.patch({ settings: { visible: true, maxDownloads: 4, cacheEnabled: true, langCode: 'uk' } });
      await h.page.fill('#setting-max-concurrent-downloads', value);
      await h.page.click('#save-settings-btn');
      assert.deepEqual(await h.ipc(), [
        { cmd: 'save_settings', max_parallel_downloads: expected, cache_in_appdata: true, language: 'uk' }]);
      await h.close();
    });
  }

  it('the settings dialog is filled, previews the language and is closed only by the host', async () => {
    const h = await pages.open();
    await h.patch({ settings: { visible: true, maxDownloads: 9, cacheEnabled: false, langCode: 'ru' } });
    let s = await h.page.evaluate(() => ({
      display: document.getElementById('settings-modal').style.display,
      max: document.getElementById('setting-max-concurrent-downloads').value,
      cache: document.getElementById('setting-archive-in-appdata').checked,
      lang: document.getElementById('lang-switcher').value,
      header: document.getElementById('lang-dropdown-current').textContent,
    }));
    assert.deepEqual(s, { display: 'flex', max: '9', cache: false, lang: 'ru', header: 'RU' });
    await h.page.selectOption('#lang-switcher', 'uk');
    assert.equal(await h.text('#lang-dropdown-current'), 'UA');
    // Null values leave the fields alone.
    await h.patch({ settings: { visible: true, maxDownloads: null, cacheEnabled: null, langCode: null } });
    assert.equal(await h.page.inputValue('#setting-max-concurrent-downloads'), '9');
    await h.page.click('#close-modal-btn');
    await h.page.click('#cancel-settings-btn');
    assert.deepEqual(await h.ipc(), [{ cmd: 'close_settings' }, { cmd: 'close_settings' }]);
    assert.equal(await h.page.evaluate(() => document.getElementById('settings-modal').style.display), 'flex');
    await h.patch({ settings: { visible: false } });
    s = await h.page.evaluate(() => [document.getElementById('settings-modal').style.display,
      document.getElementById('lang-dropdown-current').textContent]);
    // The previewed but unsaved language leaves the header again.
    assert.deepEqual(s, ['none', 'EN']);
    await h.close();
  });

  it('the AppData link opens the cache folder without toggling the check box', async () => {
    const h = await pages.open({ boot: { langCode: 'ru' } });
    await h.patch({ settings: { visible: true, maxDownloads: 4, cacheEnabled: true, langCode: 'ru' } });
    await h.page.click('#open-appdata-archive-link');
    assert.equal(await h.page.isChecked('#setting-archive-in-appdata'), true);
    assert.deepEqual(await h.ipc(), [{ cmd: 'open_cache_folder' }]);
    await h.close();
  });
});

describe('message dialog', () => {
  it('shows texts as plain text, labels OK by default and hides a missing second button', async () => {
    const h = await pages.open({ boot: { langCode: 'ru' } });
    await h.patch({ modal: { visible: true, title: '<b>T</b>', message: 'line 1\n\nline 2', hint: null, secondary: null } });
    const s = await h.page.evaluate(() => ({
      display: document.getElementById('app-modal').style.display,
      title: document.getElementById('app-modal-title').textContent,
      bold: document.querySelectorAll('#app-modal b').length,
      message: document.getElementById('app-modal-message').textContent,
      hint: document.getElementById('app-modal-hint').textContent,
      primary: document.getElementById('app-modal-primary').textContent,
      secondary: [document.getElementById('app-modal-secondary').hidden, document.getElementById('app-modal-secondary').textContent],
      extra: document.getElementById('app-modal-mirror-extra').hidden,
    }));
    assert.deepEqual(s, {
      display: 'flex', title: '<b>T</b>', bold: 0, message: 'line 1\n\nline 2', hint: '',
      primary: ru.launcherOk, secondary: [true, ''], extra: true,
    });
    await h.close();
  });

  it('sends modal_primary and modal_secondary from its buttons and overlay, and stays open', async () => {
    const h = await pages.open();
    await h.patch({ modal: { visible: true, title: 'Update', message: 'New', hint: 'Now?', primary: 'Update launcher', secondary: 'Later' } });
    assert.equal(await h.text('#app-modal-primary'), 'Update launcher');
    assert.equal(await h.text('#app-modal-secondary'), 'Later');
    await h.page.click('#app-modal-primary');
    await h.page.click('#app-modal-secondary');
    await h.page.click('#app-modal-close');
    await h.page.mouse.click(20, 700);
    assert.deepEqual(await h.ipc(), [
      { cmd: 'modal_primary' }, { cmd: 'modal_secondary' }, { cmd: 'modal_secondary' }, { cmd: 'modal_secondary' }]);
    assert.equal(await h.page.evaluate(() => document.getElementById('app-modal').style.display), 'flex');
    await h.patch({ modal: { visible: false } });
    assert.equal(await h.page.evaluate(() => document.getElementById('app-modal').style.display), 'none');
    await h.close();
  });

  it('offers the mirror choices with an automatic one first', async () => {
    const h = await pages.open();
    await h.patch({ modal: {
      visible: true, title: 'Not found', message: 'x', hint: '', primary: 'OK', secondary: null, autoMirrorLabel: 'ignored',
      mirrorChoices: [{ name: ' Primary ', url: ' https://a.test ' }, { name: '', url: 'https://b.test' }, { name: 'Empty', url: '  ' }, null],
    } });
    const labels = await h.page.evaluate(() => Array.from(document.querySelectorAll('#app-modal-mirror-extra button'))
      .map((b) => [b.className, b.textContent]));
    assert.deepEqual(labels, [
      ['mirror-picker-btn is-auto', en.launcherMirrorAutoPick], ['mirror-picker-btn', 'Primary'], ['mirror-picker-btn', 'https://b.test']]);
    const buttons = h.page.locator('#app-modal-mirror-extra button');
    await buttons.nth(0).click();
    await buttons.nth(1).click();
    assert.deepEqual(await h.ipc(), [
      { cmd: 'set_update_server', url: '', rerun_check: true }, { cmd: 'modal_secondary' },
      { cmd: 'set_update_server', url: 'https://a.test', rerun_check: true }, { cmd: 'modal_secondary' }]);
    await h.patch({ modal: { visible: false } });
    assert.equal(await h.page.evaluate(() => document.getElementById('app-modal-mirror-extra').children.length), 0);
    await h.close();
  });
});

describe('download-server picker', () => {
  const visibility = [
    { name: 'two mirrors and the flag', show: true, mirrors: 2, hidden: false },
    { name: 'one mirror', show: true, mirrors: 1, hidden: true },
    { name: 'the flag off', show: false, mirrors: 3, hidden: true },
  ];
  for (const c of visibility) {
    it(`the server button with ${c.name} is ${c.hidden ? 'hidden' : 'shown'}`, async () => {
      const mirrors = [{ name: 'A', url: 'https://a.test' }, { name: 'B', url: 'https://b.test' }, { name: 'C', url: 'https://c.test' }];
      const h = await pages.open({ boot: { showMirrorPicker: c.show, updateMirrors: mirrors.slice(0, c.mirrors) } });
      assert.equal(await h.isHidden('#mirror-server-btn'), c.hidden);
      await h.close();
    });
  }

  it('lists the servers, sends the choice without a new check and closes', async () => {
    const h = await pages.open({ boot: { langCode: 'ru' } });
    await h.patch({ mirrorActiveUrl: 'https://mirror.example.test', mirrorPreferredUrl: '' });
    assert.deepEqual(await h.page.evaluate(() => [window.__mirrorBoot.mirrorActiveUrl, window.__mirrorBoot.mirrorPreferredUrl]),
      ['https://mirror.example.test', '']);
    await h.page.click('#mirror-server-btn');
    const s = await h.page.evaluate(() => ({
      display: document.getElementById('mirror-picker-modal').style.display,
      title: document.getElementById('mirror-picker-title').textContent,
      intro: document.getElementById('mirror-picker-intro').textContent,
      buttons: Array.from(document.querySelectorAll('#mirror-picker-list button')).map((b) => b.textContent),
    }));
    assert.deepEqual(s, {
      display: 'flex', title: ru.launcherMirrorPickServer, intro: ru.launcherProblemsTooltip,
      buttons: [ru.launcherMirrorAutoPick, 'Primary', 'Mirror 1'],
    });
    await h.page.locator('#mirror-picker-list button').nth(2).click();
    assert.equal(await h.page.evaluate(() => document.getElementById('mirror-picker-modal').style.display), 'none');
    for (const close of ['#mirror-picker-close', '#mirror-picker-dismiss']) {
      await h.press('#mirror-server-btn');
      await h.page.click(close);
      assert.equal(await h.page.evaluate(() => document.getElementById('mirror-picker-modal').style.display), 'none');
    }
    await h.press('#mirror-server-btn');
    await h.page.mouse.click(15, 400);
    assert.equal(await h.page.evaluate(() => document.getElementById('mirror-picker-modal').style.display), 'none');
    await h.press('#mirror-server-btn');
    await h.page.locator('#mirror-picker-list button').nth(0).click();
    assert.deepEqual(await h.ipc(), [
      { cmd: 'set_update_server', url: 'https://mirror.example.test', rerun_check: false },
      { cmd: 'set_update_server', url: '', rerun_check: false }]);
    await h.close();
  });
});

describe('window drag and context menu', () => {
  const presses = [
    { name: 'the title', sel: '#project-title', drag: true },
    { name: 'the empty middle of the window', at: [600, 400], drag: true },
    { name: 'the title with the right button', sel: '#project-title', button: 'right', drag: false },
    { name: 'a header link button', sel: '.forumLink', drag: false },
    { name: 'the language trigger', sel: '#lang-dropdown-trigger', drag: false },
    { name: 'the version text in the header', sel: '#version-text', drag: true },
    { name: 'the news column', sel: '#news-container', open: '#news-toggle-btn', drag: false },
    { name: 'the bottom bar', sel: '.bar-stats', drag: false },
    { name: 'the bottom actions', sel: '#launcher-bottom-activity', drag: false },
    { name: 'the server aside', sel: '#home-hero-stack', drag: false },
    { name: 'the open details panel', sel: '.details-head h2', open: '#details-panel-toggle', drag: false },
    { name: 'an open dialog', sel: '#app-modal-message', modal: true, drag: false },
  ];
  for (const c of presses) {
    it(`a press on ${c.name} ${c.drag ? 'starts' : 'does not start'} a drag`, async () => {
      const h = await pages.open();
      await h.patch({ statusText: 'Ready', homeHeroServers: { rows: [] } });
      if (c.open) await h.press(c.open);
      if (c.modal) await h.patch({ modal: { visible: true, title: 'T', message: 'Message text' } });
      await h.clearIpc();
      if (c.at) {
        await h.page.mouse.move(c.at[0], c.at[1]);
        await h.page.mouse.down();
        await h.page.mouse.up();
      } else {
        await h.page.locator(c.sel).click({ button: c.button || 'left', force: true });
      }
      const cmds = (await h.ipc()).map((m) => m.cmd);
      assert.equal(cmds.includes('start_drag'), c.drag, JSON.stringify(cmds));
      await h.close();
    });
  }

  it('suppresses the context menu except in fields and the journal', async () => {
    const h = await pages.open();
    await h.patch({ settings: { visible: true, maxDownloads: 4 } });
    const r = await h.page.evaluate(() => ['project-title', 'log-text', 'setting-max-concurrent-downloads', 'lang-switcher', 'file-list']
      .map((id) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        return document.getElementById(id).dispatchEvent(e);
      }));
    assert.deepEqual(r, [false, true, true, true, false]);
    await h.close();
  });
});

describe('robustness', () => {
  it('with no bridge every control does nothing and raises no error', async () => {
    const h = await pages.open({ boot: { newsFeedData: [{ id: 'x', title: 'T', link: 'https://x.test' }] }, bridge: false });
    await h.patch({ updateRunning: true, homeHeroServers: { rows: [{ href: 'https://s.test', display: { name: 'S' } }] } });
    await h.patch({ modal: { visible: true, title: 'T', secondary: 'Later', mirrorChoices: [{ name: 'A', url: 'https://a.test' }] } });
    // Each control's click handler runs (a DOM click); the drag press is a real one.
    for (const sel of ['#app-modal-primary', '#app-modal-secondary', '#app-modal-mirror-extra button']) await h.press(sel);
    await h.patch({ modal: { visible: false }, settings: { visible: true } });
    for (const sel of ['#open-appdata-archive-link', '#save-settings-btn', '#cancel-settings-btn']) await h.press(sel);
    await h.patch({ settings: { visible: false }, updateRunning: false });
    for (const sel of ['#win-minimize', '.accountLink', '#social-discord', '#full-update-btn', '#update-game-btn',
      '#btn-play-game', '#settings-btn-launcher', '.mmorpg-server-row', '#details-panel-toggle', '#news-toggle-btn', '.news-item-clickable',
      '#changelog-toggle-btn', '#mirror-server-btn', '#mirror-picker-list button', '#win-close',
      '#lang-dropdown-trigger', '.lang-dropdown-option[data-lang="ru"]']) {
      await h.press(sel);
    }
    await h.page.click('#project-title');
    await h.page.evaluate(() => { window.dispatchEvent(new Event('pagehide')); });
    assert.equal(await h.page.evaluate(() => window.location.href), 'http://launcher.test/');
    await h.close();
  });

  it('throws nothing on malformed patches', async () => {
    const h = await pages.open();
    const patches = [null, 'text', 5, [], { modal: 'x', settings: 5, activeFiles: 'no', homeHeroServers: 7, filesCount: 12 },
      { totalProgress: 'abc', fileProgress: {}, statusText: 5, logText: ['a'], fileLabel: false, speedLabel: 0 },
      { activeFiles: [null, 5, { path: null, percent: 'x' }], modal: { visible: true, mirrorChoices: 'x', primary: 7 } },
      { homeHeroServers: { rows: [null, 5, { display: 'x', secondaries: [null, 7, { type: 'starts_at' }], status: null }] } },
      { homeHeroServers: { rows: 'x' } }, { homeHeroServers: [] }, { setLang: 5, syncHeaderLang: {} }];
    for (const p of patches) await h.run('window.LauncherUI.applyPatch(' + JSON.stringify(p) + ');');
    await h.run('window.LauncherUI.applyPatch();');
    await h.close();
  });

  it('an empty patch only recomputes the status strip', async () => {
    const h = await pages.open();
    await h.page.evaluate(() => {
      document.getElementById('status-strip-text').textContent = 'stale';
    });
    const before = await h.page.evaluate(() => document.getElementById('launcher-root').innerHTML.length);
    await h.patch({});
    assert.equal(await h.text('#status-strip-text'), '0% · -- / --');
    const afterLen = await h.page.evaluate(() => document.getElementById('launcher-root').innerHTML.length);
    assert.equal(afterLen, before - 'stale'.length + '0% · -- / --'.length);
    await h.close();
  });
});
