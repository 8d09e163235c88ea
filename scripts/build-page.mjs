// Builds the page the program carries: the editable page source with the Inter
// web font and the Font Awesome icon font written into it as data addresses,
// so the page looks right with no network.
//
//   node scripts/build-page.mjs [SOURCE_HTML] [OUTPUT_HTML]
//
// Defaults: frontend/user/user-index.html -> build/page/user-index.html.
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// Inter weights the style sheet uses and the scripts of the page's languages
// (Latin for en/es/pt, Cyrillic for ru/uk, Greek for el).
const INTER_WEIGHTS = [300, 400, 500, 600, 700];
const INTER_SUBSETS = ['latin', 'cyrillic', 'greek'];
// The Font Awesome 6 faces; the compatibility faces for older class names are left out.
const FA_FAMILIES = ['Font Awesome 6 Brands', 'Font Awesome 6 Free'];
const PLACEHOLDER = /<style id="page-assets">[\s\S]*?<\/style>/;
// The pinned npm packages the fonts and icons come from (scripts/setup installs them).
const PACKAGES = ['@fontsource/inter', '@fortawesome/fontawesome-free'];

function dataUrl(file, mime) {
  return `data:${mime};base64,${readFileSync(file).toString('base64')}`;
}

function interCss(modules) {
  const dir = join(modules, '@fontsource', 'inter');
  const out = [];
  for (const weight of INTER_WEIGHTS) {
    const css = readFileSync(join(dir, `${weight}.css`), 'utf8');
    const blocks = css.match(/\/\* inter-[\w-]+ \*\/\s*@font-face\s*\{[^}]*\}/g) || [];
    for (const subset of INTER_SUBSETS) {
      const name = `inter-${subset}-${weight}-normal`;
      const block = blocks.find((b) => b.startsWith(`/* ${name} */`));
      if (!block) throw new Error(`@fontsource/inter has no face ${name}`);
      const range = /unicode-range:\s*([^;]+);/.exec(block);
      const file = join(dir, 'files', `${name}.woff2`);
      out.push(
        `@font-face{font-family:'Inter';font-style:normal;font-display:swap;font-weight:${weight};` +
          `src:url(${dataUrl(file, 'font/woff2')}) format('woff2')` +
          (range ? `;unicode-range:${range[1].trim()}` : '') + '}');
    }
  }
  return '/* Inter (SIL Open Font License 1.1), from @fontsource/inter */\n' + out.join('\n');
}

function fontAwesomeCss(modules) {
  const dir = join(modules, '@fortawesome', 'fontawesome-free');
  let css = readFileSync(join(dir, 'css', 'all.min.css'), 'utf8');
  css = css.replace(/@font-face\{[^}]*\}/g, (face) => {
    const family = /font-family:"([^"]+)"/.exec(face);
    if (!family || !FA_FAMILIES.includes(family[1])) return '';
    return face.replace(/src:[^;}]+/, (src) => {
      const woff2 = /url\(\.\.\/webfonts\/([\w-]+\.woff2)\)/.exec(src);
      if (!woff2) throw new Error(`no woff2 source in ${face.slice(0, 80)}`);
      return `src:url(${dataUrl(join(dir, 'webfonts', woff2[1]), 'font/woff2')}) format("woff2")`;
    });
  });
  if (/url\((?!data:)/.test(css)) throw new Error('Font Awesome style sheet still points at files');
  return css;
}

// A page without them would have no icons, not even the window's close button.
function checkPackages(modules) {
  const missing = PACKAGES.filter((name) => !existsSync(join(modules, name, 'package.json')));
  if (missing.length) {
    throw new Error(`the page's npm packages are missing from ${modules} (${missing.join(', ')}): ` +
      `run \`bash scripts/setup\` (or \`npm ci\`) in ${repoRoot}`);
  }
}

export function buildPage(sourceHtml, modules = join(repoRoot, 'node_modules')) {
  if (!PLACEHOLDER.test(sourceHtml)) throw new Error('the page has no <style id="page-assets"> element');
  checkPackages(modules);
  const assets = interCss(modules) + '\n' + fontAwesomeCss(modules);
  return sourceHtml.replace(PLACEHOLDER, () => `<style id="page-assets">\n${assets}\n</style>`);
}

function main() {
  const source = resolve(process.argv[2] || join(repoRoot, 'frontend', 'user', 'user-index.html'));
  const output = resolve(process.argv[3] || join(repoRoot, 'build', 'page', 'user-index.html'));
  const html = buildPage(readFileSync(source, 'utf8'));
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, html);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main();
  } catch (e) {
    console.error(`build-page: ${e.message}`);
    process.exit(1);
  }
}
