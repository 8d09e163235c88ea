// Sample feeds, featured servers and download state shared by the page tests.
'use strict';

const NOW = Date.parse('2025-03-10T12:00:00Z');

const newsFeed = {
  news: {
    en: [
      { id: 'n1', date: '2025-02-20', title: 'Spring festival begins', description: 'Lanterns are lit in every town.\nSpecial quests run until the end of March.' },
      { id: 'n2', date: '2025-03-01', title: 'New dungeon: the Sunken Halls', description: 'A raid for parties of six. Rewards include the Tidecaller set.', link: 'https://example.test/news/sunken-halls' },
      { id: 'n3', date: '2025-03-08', title: 'Maintenance on March 12', description: 'Servers will be offline from 06:00 to 08:00 UTC while we install the update.' },
    ],
    ru: [
      { id: 'n1', date: '20.02.2025', title: 'Весенний фестиваль начался', description: 'Фонари зажжены в каждом городе.\nОсобые задания до конца марта.' },
      { id: 'n2', date: '01.03.2025', title: 'Новое подземелье: Затонувшие залы', description: 'Рейд для группы из шести. В награду — комплект Зова прилива.', link: 'https://example.test/news/sunken-halls' },
      { id: 'n3', date: '08.03.2025', title: 'Профилактика 12 марта', description: 'Серверы будут недоступны с 06:00 до 08:00 UTC на время установки обновления.' },
    ],
  },
};

const changelogFeed = {
  changelog: {
    en: [
      { id: 'c1', date: '2025-02-28', title: 'Version 1.0.15', body: 'Faster file checks\nFixed a crash when the game folder was read-only', footer: 'Thanks to everyone who reported it.' },
      { id: 'c2', date: '2025-03-07', title: 'Version 1.0.16', body: 'Download server picker\r\nResume of interrupted downloads\n\nLower memory use' },
    ],
    ru: [
      { id: 'c1', date: '28.02.2025', title: 'Версия 1.0.15', body: 'Быстрая проверка файлов\nИсправлен вылет при папке игры только для чтения', footer: 'Спасибо всем, кто сообщил об ошибке.' },
      { id: 'c2', date: '07.03.2025', title: 'Версия 1.0.16', body: 'Выбор сервера загрузки\r\nДокачка прерванных загрузок\n\nМеньше расход памяти' },
    ],
  },
};

const heroServers = {
  bonus_until_iso: '2025-03-07T18:00:00Z',
  rows: [
    { href: 'https://example.test/servers/aurora', icon_class: 'fa-solid fa-crown', status: 'MAIN', status_label: 'Main',
      display: { name: 'Aurora', rate: 'x5' }, bonus_timer: true,
      secondaries: [{ type: 'running_days', caption: 'Day 214' }, { type: 'lang', text: 'EN / RU' }] },
    { href: 'https://example.test/servers/ember', icon_class: 'fa-solid fa-fire', status: 'new', status_label: 'New', badge_pulse: true,
      display: { name: 'Ember', rate: 'x10' },
      secondaries: [{ type: 'starts_at', caption: 'Opens in', countdown_to_iso: '2025-03-11T13:01:01Z' }, { type: 'chronicle', text: 'Interlude' }] },
    { href: '#', status: 'SOON', status_label: 'Soon', display: { single_label: 'Classic Legacy' },
      secondaries: [{ type: 'chronicle', text: 'C4 Scions of Destiny' }] },
  ],
};

const downloadPatches = [
  { updateRunning: true },
  { statusText: 'Downloading game files' },
  { logText: 'Update source ready · Primary' },
  { logText: 'Downloading from Primary: data/maps/world_03.pak' },
  { fileLabel: 'data/maps/world_03.pak' },
  { fileProgress: 64.2, totalProgress: 37.5 },
  { speedLabel: '12.4 MB/s', downloadedLabel: '1.2 GB / 3.4 GB' },
  { filesCount: 'Files: 412 / 1280' },
  { activeFiles: [
    { path: 'data/maps/world_03.pak', percent: 64.2, downloaded_text: '412.0 MB / 642.0 MB', speed_text: '8.1 MB/s', size_text: '' },
    { path: 'data/textures/characters_hd.pak', percent: 12.5, downloaded_text: '48.0 MB / 384.0 MB', speed_text: '4.3 MB/s', size_text: '' },
    { path: 'bin/game.exe', percent: 0, downloaded_text: '', speed_text: '', size_text: '' },
  ] },
];

const downloadPatchesRu = downloadPatches.map((p) => {
  if (p.statusText) return { statusText: 'Загрузка файлов игры' };
  if (p.logText && p.logText.startsWith('Update')) return { logText: 'Источник обновлений готов · Primary' };
  if (p.logText) return { logText: 'Скачивание с Primary: data/maps/world_03.pak' };
  if (p.filesCount) return { filesCount: 'Файлов: 412 / 1280' };
  return p;
});

// The host's message dialogs: the launcher update offer, a message (a link
// that could not be opened) and the mirror failure with its choices.
const offerDialog = {
  visible: true, title: 'Launcher update', message: 'A new version 1.0.17 is available.', hint: 'Update now?',
  primary: 'Update launcher', secondary: 'Later',
};
const messageDialog = { visible: true, title: 'Could not open the link', message: 'No browser', hint: 'Copy it', primary: 'OK', secondary: null };
const mirrorFailureDialog = {
  visible: true, title: 'Update source unavailable', message: 'manifest 404', hint: '', primary: 'OK', secondary: null,
  mirrorChoices: [{ name: 'Primary', url: 'https://a.test' }, { name: 'Mirror 1', url: 'https://b.test' }],
};

module.exports = {
  NOW, newsFeed, changelogFeed, heroServers, downloadPatches, downloadPatchesRu, offerDialog, messageDialog, mirrorFailureDialog,
};
