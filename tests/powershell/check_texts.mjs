// Parses every PowerShell text the installers write (JSON lines from the powershell-texts
// program) with tree-sitter-powershell, a real PowerShell grammar run as WebAssembly, and fails
// when one does not hold:
//   - the text parses without an ERROR or MISSING node;
//   - no double-quoted string holds a typographic double quote without a backtick before it
//     (PowerShell ends a string at one; the grammar takes them as ordinary characters);
//   - the hostile value leaves the tree as the plain value does (same nodes: no new variable,
//     sub-expression, statement or string);
//   - each string that carries the value reads back, escapes undone, as exactly that value.
// To show that these checks can fail, each text is checked again with the value inserted
// without its escapes, and that must fail, as must a few texts broken by hand.
//
// Usage: node check_texts.mjs MODULES_DIR TEXTS_JSONL
//   MODULES_DIR holds node_modules with web-tree-sitter and tree-sitter-powershell.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [modulesDir, textsFile] = process.argv.slice(2);
if (!modulesDir || !textsFile) {
  console.error('usage: node check_texts.mjs MODULES_DIR TEXTS_JSONL');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(modulesDir), 'package.json'));
const { Parser, Language } = require('web-tree-sitter');
await Parser.init();
const powershell = await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
const parser = new Parser();
parser.setLanguage(powershell);

const PLAIN = 'plain';
const DOUBLE_QUOTES = new Set(['"', '\u201c', '\u201d', '\u201e']);
let bareWordLists = 0;
const ESCAPES = { 0: '\0', a: '\x07', b: '\b', e: '\x1b', f: '\f', n: '\n', r: '\r', t: '\t', v: '\v' };

// The value as the installers insert it between double quotes: a backtick before $, ` and
// every double quote.
function literal(value) {
  return [...value].map((c) => (c === '$' || c === '`' || DOUBLE_QUOTES.has(c) ? '`' + c : c)).join('');
}

function* nodes(node) {
  yield node;
  for (let i = 0; i < node.childCount; i++) yield* nodes(node.child(i));
}

function where(text, index) {
  const before = text.slice(0, index).split('\n');
  return `line ${before.length} column ${before[before.length - 1].length + 1}`;
}

// Return the content of double-quoted string `raw` (quotes included) as PowerShell reads it,
// or the problem that keeps it from being one literal.
function readString(raw) {
  const chars = [...raw.slice(1, -1)];
  let out = '';
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c === '`') {
      const next = chars[++i] ?? '';
      out += ESCAPES[next] ?? next;
    } else if (DOUBLE_QUOTES.has(c)) {
      if (!DOUBLE_QUOTES.has(chars[i + 1])) return { problem: `a double quote (U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}) ends the string early` };
      out += c;
      i++;
    } else {
      out += c;
    }
  }
  return { content: out };
}

function parse(text) {
  const tree = parser.parse(text);
  const problems = [];
  const strings = [];
  for (const node of nodes(tree.rootNode)) {
    if (node.isMissing && node.parent?.type === 'command_argument_sep' && text[node.startIndex] === ',') {
      // The grammar wants blanks between bare words, so it marks the commas of an argument such
      // as "-Services IIS,SMTP,POP,IMAP" (an array of bare words to PowerShell) as a missing
      // separator: that alone is no fault of the text.
      bareWordLists++;
    } else if (node.type === 'ERROR' || node.isMissing) {
      problems.push(`${node.isMissing ? 'MISSING ' + node.type : 'ERROR'} at ${where(text, node.startIndex)}`);
    } else if (node.type === 'expandable_string_literal') {
      const read = readString(node.text);
      if (read.problem) problems.push(`${read.problem} at ${where(text, node.startIndex)}`);
      strings.push(read.content ?? '');
    }
  }
  const shape = tree.rootNode.toString();
  tree.delete();
  return { shape, strings, problems };
}

// Return the problems of `record`'s text: its own, then against the plain value's text.
function check(record, text) {
  const got = parse(text);
  if (got.problems.length || record.plain === undefined) return got.problems;
  const plain = parse(record.plain);
  if (got.shape !== plain.shape) return [`the value changes the parse tree:\n  ${plain.shape}\n  ${got.shape}`];
  const problems = [];
  plain.strings.forEach((s, k) => {
    if (!s.includes(PLAIN)) return;
    if (!record.forms.some((form) => s.split(PLAIN).join(form) === got.strings[k])) {
      problems.push(`string ${k + 1} reads ${JSON.stringify(got.strings[k])}, not the value`);
    }
  });
  return problems;
}

const records = readFileSync(textsFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
let failed = 0;
let unescapedCaught = 0;
const escapedValues = new Set();
const caughtValues = new Set();
for (const record of records) {
  const name = `${record.installer} call ${record.call} with ${JSON.stringify(record.value)}`;
  const problems = check(record, record.text);
  if (problems.length) {
    failed++;
    console.error(`FAIL ${name}: ${problems.join('; ')}\n--- text:\n${record.text}\n---`);
  }
  // The same text with the value inserted as it is: the checks must find it out.
  if (literal(record.value) === record.value) continue;
  escapedValues.add(record.value);
  const unescaped = record.text.split(literal(record.value)).join(record.value);
  if (unescaped === record.text) continue;
  if (check(record, unescaped).length) {
    unescapedCaught++;
    caughtValues.add(record.value);
  } else {
    failed++;
    console.error(`FAIL ${name}: the checks pass it even with the value unescaped\n--- text:\n${unescaped}\n---`);
  }
}
for (const value of escapedValues) {
  if (!caughtValues.has(value)) {
    failed++;
    console.error(`FAIL no text carries ${JSON.stringify(value)} whole, so its escaping went untested`);
  }
}

// Broken by hand: each must fail.
const broken = [
  { plain: undefined, text: '\n\t\tGet-WebBinding -Name "Default Web Site -Protocol https | ConvertTo-Json\n\t' },
  { plain: undefined, text: 'if ($null -eq $binding) {\n\tthrow "HTTPS binding not found"\n' },
  { plain: undefined, text: '(Get-Website -Name "Shop \u201d; calc; \u201c").Name' },
  { plain: undefined, text: 'Enable-ExchangeCertificate -Thumbprint "AB" -Services IIS, -Force' },
];
for (const b of broken) {
  if (check(b, b.text).length === 0) {
    failed++;
    console.error(`FAIL a broken text passes the checks:\n${b.text}`);
  }
}

console.log(`${records.length} texts parsed (${bareWordLists} commas between bare words taken as PowerShell takes ` +
  `them), ${unescapedCaught} unescaped variants and ${broken.length} broken texts rejected, ${failed} failures`);
process.exit(failed === 0 && records.length > 0 ? 0 : 1);
