/*
 * Holds the panel's three files as static text: the markup, the stylesheet and the script, each
 * returned as it stands by the GET routes for /, /panel.css and /panel.js. The markup loads the
 * other two from the same origin, as the server's content policy requires, and gives an id to each
 * element the script fills in. The script polls GET /api/state, appends printed lines and
 * host-line frames, reads the archive and its copies, and posts each control as JSON with the
 * Content-Type the server's guard demands. The stylesheet sizes the roll from the --cols property,
 * which the script sets from the state's paperColumns.
 */
#include "sim/panel_page.h"

namespace sim::panel_page {

// The ids are the script's contract: it writes into ready, cycle, receipts and the other dd
// elements, into the flags list, trace-rows and archive-rows. The data-printer, data-card and
// data-power values are sent as they stand as control bodies, so they must equal the strings the
// server accepts: ok, near-end, out, off; in, out; cut, on. data-clock-step is a number of seconds
// added to the board time, so -3600 sets the clock one hour back. The #empty placeholder is
// removed when the first line arrives, and defer runs the script after parsing, when these
// elements exist.
const std::string_view kHtml = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ОКТА-80-Ф panel</title>
<link rel="stylesheet" href="/panel.css">
<script src="/panel.js" defer></script>
</head>
<body>
<header>
  <h1>ОКТА-80-Ф <span class="sub">simulated board</span></h1>
  <p id="board"></p>
  <p id="link" class="link" role="status">connecting…</p>
</header>
<main>
  <section class="paper" aria-labelledby="roll-title">
    <h2 id="roll-title">Paper roll</h2>
    <div id="roll" class="roll">
      <p id="empty" class="empty">Nothing printed since okta-sim started.<br>Earlier paper is in the board's paper.txt.</p>
    </div>
  </section>
  <div class="side">
    <section class="card" aria-labelledby="status-title">
      <h2 id="status-title">Device status</h2>
      <dl class="facts">
        <dt>Device</dt><dd id="ready">–</dd>
        <dt>Cycle</dt><dd id="cycle">–</dd>
        <dt>Receipts in cycle</dt><dd id="receipts">–</dd>
        <dt>Last document</dt><dd id="last-doc">–</dd>
        <dt>Open document</dt><dd id="open-doc">–</dd>
        <dt>Cash in drawer</dt><dd id="cash">–</dd>
        <dt>Archive space free</dt><dd id="free">–</dd>
        <dt>Registrations</dt><dd id="registrations">–</dd>
      </dl>
      <ul id="flags" class="flags" aria-label="Status bits"></ul>
    </section>
    <section class="card" aria-labelledby="power-title">
      <h2 id="power-title">Power</h2>
      <p class="power"><output id="power">–</output> <span id="power-note" class="note"></span></p>
      <div class="choices">
        <button type="button" data-power="cut" title="The device loses its power at its next write on the board, as in the middle of a receipt">Cut at next write</button>
        <button type="button" data-power="on" title="The device starts again on the same board">Switch on</button>
      </div>
    </section>
    <section class="card" aria-labelledby="printer-title">
      <h2 id="printer-title">Printer</h2>
      <div class="choices">
        <button type="button" data-printer="ok">OK</button>
        <button type="button" data-printer="near-end">Paper near end</button>
        <button type="button" data-printer="out">Out of paper</button>
        <button type="button" data-printer="off">Off</button>
      </div>
      <p id="printer-note" class="note"></p>
    </section>
    <section class="card" aria-labelledby="card-title">
      <h2 id="card-title">SD card</h2>
      <div class="choices">
        <button type="button" data-card="in">Inserted</button>
        <button type="button" data-card="out">Removed</button>
      </div>
    </section>
    <section class="card" aria-labelledby="clock-title">
      <h2 id="clock-title">Board clock</h2>
      <p class="clock"><output id="clock">–</output> <span id="offset" class="note"></span></p>
      <div class="choices">
        <button type="button" data-clock-step="-3600">−1 h</button>
        <button type="button" data-clock-step="3600">+1 h</button>
        <button type="button" data-clock-step="86400">+1 day</button>
        <button type="button" data-clock-pc>PC time</button>
      </div>
      <form id="clock-form" class="clock-form">
        <input id="clock-input" type="datetime-local" step="1" required aria-label="Board date and time">
        <button type="submit">Set</button>
      </form>
    </section>
    <p id="message" role="alert"></p>
  </div>
<div class="bench">
  <section class="card" aria-labelledby="trace-title">
    <h2 id="trace-title">Host line <span class="note">newest frames at the bottom</span></h2>
    <div id="trace" class="trace">
      <table>
        <thead><tr><th>Time</th><th>Way</th><th>Code</th><th>Command or result</th><th class="num">Round trip</th></tr></thead>
        <tbody id="trace-rows"></tbody>
      </table>
    </div>
  </section>
  <section class="card" aria-labelledby="archive-title">
    <h2 id="archive-title">Archive <span class="note">newest first; click a document for its copy</span></h2>
    <p id="archive-verdict" class="verdict">–</p>
    <div class="archive">
      <div class="documents">
        <table>
          <thead><tr><th class="num">No.</th><th>Document</th><th>Date and time</th><th class="num">Total</th></tr></thead>
          <tbody id="archive-rows"></tbody>
        </table>
      </div>
      <div id="copy" class="copy" aria-live="polite"><p class="empty">No document chosen.</p></div>
    </div>
  </section>
</div>
</main>
</body>
</html>
)page";

// --cols defaults to 48 and is replaced by the state's paperColumns; a receipt is cols ch plus
// 2.4ch of padding wide, so 48 columns give 50.4ch. The roll's font shrinks to fit a line on
// narrow screens: with a 375px viewport and a 16px root, (375 - 48) / ((48 + 3) * 0.61) comes to
// about 10.5px, inside the 6px to 15px clamp. main has two columns, three from 100rem, where the
// bench becomes a column of its own, and one below 50rem. aria-pressed and the on, good and bad
// classes set by the script colour the controls and the flags.
const std::string_view kCss = R"page(:root {
  --bg: #e9ecf0;
  --panel: #fff;
  --ink: #1d232b;
  --muted: #5d6773;
  --accent: #1f5fbf;
  --good: #2e7d32;
  --bad: #c62828;
  --paper: #fffef8;
  --cols: 48;
  color-scheme: light;
}
* { box-sizing: border-box; }
body {
  margin: 0;
  font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
  background: var(--bg);
  color: var(--ink);
}
header {
  display: flex;
  flex-wrap: wrap;
  align-items: baseline;
  gap: .25rem 1rem;
  padding: .6rem 1rem;
  background: var(--ink);
  color: #fff;
}
header h1 { font-size: 1.1rem; margin: 0; }
header .sub { color: #aeb6c2; font-weight: normal; }
#board { flex: 1; margin: 0; color: #aeb6c2; font-size: .85rem; overflow-wrap: anywhere; }
.link { margin: 0 0 0 auto; padding: .05rem .6rem; border-radius: 1rem; font-size: .8rem; background: #59626e; }
.link.live { background: var(--good); }
.link.down { background: var(--bad); }
main {
  display: grid;
  grid-template-columns: minmax(0, max-content) minmax(17rem, 25rem);
  justify-content: center;
  align-items: start;
  gap: 1rem;
  padding: 1rem;
}
h2 {
  margin: 0 0 .5rem;
  font-size: .75rem;
  letter-spacing: .06em;
  text-transform: uppercase;
  color: var(--muted);
}
.card {
  margin-bottom: .8rem;
  padding: .75rem 1rem;
  background: var(--panel);
  border-radius: .5rem;
  box-shadow: 0 1px 2px rgba(0, 0, 0, .08);
}
.roll {
  height: calc(100vh - 7.5rem);
  min-height: 18rem;
  overflow: auto;
  padding: 1rem .6rem;
  background: #cfd4db;
  border-radius: .5rem;
  font-family: "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace;
  /* A line of the paper fits a phone's width (a character is 0.6em wide). */
  font-size: clamp(6px, calc((100vw - 3rem) / ((var(--cols) + 3) * 0.61)), 15px);
}
.receipt {
  width: calc(var(--cols) * 1ch + 2.4ch);
  margin: 0 auto 1.4rem;
  padding: 1.2ch;
  background: var(--paper);
  box-shadow: 0 1px 3px rgba(0, 0, 0, .25);
}
/* Still printing: no cut yet. */
.receipt.open { margin-bottom: 0; border-bottom: 2px dashed #aab1bb; }
.line { white-space: pre; }
.line.centre { text-align: center; }
.line.right { text-align: right; }
.line > span { display: inline-block; line-height: 1.25em; vertical-align: top; transform-origin: 0 0; }
.bold { font-weight: bold; }
.underline { text-decoration: underline; }
.reverse { background: var(--ink); color: var(--paper); }
.gap { text-align: center; color: var(--muted); font-family: system-ui, sans-serif; font-size: .8rem; }
.empty { margin: 3rem 1rem; text-align: center; color: var(--muted); font-family: system-ui, sans-serif; font-size: .9rem; }
.facts { display: grid; grid-template-columns: auto 1fr; gap: .15rem .8rem; margin: 0; }
.facts dt { color: var(--muted); }
.facts dd { margin: 0; font-variant-numeric: tabular-nums; }
.flags { display: flex; flex-wrap: wrap; gap: .3rem; margin: .7rem 0 0; padding: 0; list-style: none; }
.flags li { padding: .1rem .55rem; border-radius: 1rem; font-size: .78rem; background: #eceff3; color: #8a939e; }
.flags li.on { color: #fff; background: var(--accent); }
.flags li.on.good { background: var(--good); }
.flags li.on.bad { background: var(--bad); }
.choices { display: flex; flex-wrap: wrap; gap: .4rem; }
button {
  min-height: 2.5rem;
  padding: .4rem .8rem;
  font: inherit;
  color: var(--ink);
  background: #f5f6f8;
  border: 1px solid #c3c9d1;
  border-radius: .4rem;
  cursor: pointer;
}
button:hover { background: #e8ebef; }
button[aria-pressed="true"] { color: #fff; background: var(--accent); border-color: var(--accent); }
button:focus-visible, input:focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
.clock { margin: 0 0 .5rem; font-variant-numeric: tabular-nums; }
.clock output { font-weight: 600; }
.clock-form { display: flex; flex-wrap: wrap; gap: .4rem; margin: .5rem 0 0; }
.clock-form input { flex: 1 1 12rem; min-width: 0; padding: .4rem; font: inherit; border: 1px solid #c3c9d1; border-radius: .4rem; }
.note { color: var(--muted); font-size: .85rem; }
.note:empty { display: none; }
#printer-note { margin: .5rem 0 0; }
#message { min-height: 1.4em; margin: 0 .2rem; font-size: .9rem; }
#message.error { color: var(--bad); }
.power { margin: 0 0 .5rem; }
.power output { font-weight: 600; }
.power output.on { color: var(--good); }
.power output.off { color: var(--bad); }
/* The bench's frames and archive: a third column on a wide screen, below
   the roll and the controls otherwise. */
.bench { grid-column: 1 / -1; display: grid; grid-template-columns: repeat(auto-fit, minmax(24rem, 1fr)); gap: 0 1rem; }
@media (min-width: 100rem) {
  main { grid-template-columns: minmax(0, max-content) minmax(17rem, 25rem) minmax(28rem, 44rem); }
  .bench { grid-column: auto; display: block; }
}
h2 .note { text-transform: none; letter-spacing: 0; font-size: .8rem; }
button:disabled { opacity: .45; cursor: default; }
button:disabled:hover { background: #f5f6f8; }
.bench table { width: 100%; border-collapse: collapse; font-size: .82rem; font-variant-numeric: tabular-nums; }
.bench th { position: sticky; top: 0; background: var(--panel); text-align: left; color: var(--muted); font-weight: normal; }
.bench td, .bench th { padding: .1rem .4rem; white-space: nowrap; }
.bench .num { text-align: right; }
.trace { max-height: 22rem; overflow: auto; }
.documents { max-height: 16rem; overflow: auto; }
.trace tr.reply td { color: var(--muted); }
.trace tr.reply.refused td { color: var(--bad); }
.trace tr.other td { color: #8a5a00; }
.archive { display: grid; grid-template-columns: minmax(0, 1fr); gap: .6rem; }
.documents tbody tr { cursor: pointer; }
.documents tbody tr:hover { background: #eef2f8; }
.documents tbody tr[aria-selected="true"] { background: var(--accent); color: #fff; }
.verdict { margin: 0 0 .5rem; }
.verdict.good { color: var(--good); }
.verdict.bad { color: var(--bad); }
.copy { max-height: 24rem; overflow: auto; padding: .5rem; background: #cfd4db; border-radius: .4rem; font-family: "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace; font-size: 12px; }
.copy .receipt { margin: 0 auto; }
.copy .empty { margin: 1rem; }
@media (max-width: 50rem) {
  .bench { grid-template-columns: minmax(0, 1fr); }
  main { grid-template-columns: minmax(0, 1fr); padding: .5rem; gap: .5rem; }
  #board { order: 3; flex-basis: 100%; }
  .roll { height: 60vh; }
}
)page";

// Polls every 500 ms with at most one request in flight: after a control, pollSoon either polls at
// once or sets again, so the running poll schedules the next one with no delay. The delay is also
// 0 while paper lines remain (next below paper.next), and 2000 ms after a failure. A changed run
// clears the roll and the trace and starts again from 0, except on the first answer. The archive
// is read again when its key changes, or every 3 s while it shows faults. lineElement scales the
// font by paperColumns / columns, so a 24-column line on 48-column paper gets 2em.
const std::string_view kJs = R"page('use strict';
// The panel polls the board's state, appends the newly printed lines to the
// roll and sends the controls' changes as JSON posts.
(() => {
  const POLL_MS = 500;
  const RETRY_MS = 2000;
  const MAX_RECEIPTS = 300;
  const $ = (id) => document.getElementById(id);
  const roll = $('roll');
  const clockInput = $('clock-input');

  let run = null;       // okta-sim's run: a new one starts a new roll
  let next = 0;         // the number of the next paper line to fetch
  let current = null;   // the receipt still printing (no cut yet)
  let last = null;      // the last state received
  let timer = null;
  let inFlight = false;
  let again = false;
  let clockEdited = false;
  let traceNext = 0;    // the number of the next frame of the trace to fetch
  let archiveKey = null;  // what the archive shown was read for
  let archiveAt = 0;      // when it was read
  let archiveFaults = false;
  let archiveBusy = false;
  let chosen = 0;       // the document whose copy is shown
  const MAX_FRAMES = 300;
  const ARCHIVE_RETRY_MS = 3000;

  function newReceipt() {
    const empty = $('empty');
    if (empty) empty.remove();
    const r = document.createElement('div');
    r.className = 'receipt open';
    roll.appendChild(r);
    return r;
  }

  // One printed line. Every line spans the paper: its font is scaled so that
  // its own number of columns fills the paper's width, and double height
  // stretches it vertically.
  function lineElement(line, paperColumns) {
    const div = document.createElement('div');
    div.className = 'line ' + line.align;
    const size = paperColumns / (line.columns || paperColumns);
    const stretch = (line.doubleHeight ? 2 : 1) / (line.doubleWidth ? 2 : 1);
    div.style.fontSize = size + 'em';
    div.style.height = (1.25 * stretch) + 'em';
    const span = document.createElement('span');
    span.textContent = line.text;
    if (stretch !== 1) span.style.transform = 'scaleY(' + stretch + ')';
    for (const attr of ['bold', 'underline', 'reverse']) {
      if (line[attr]) span.classList.add(attr);
    }
    div.appendChild(span);
    return div;
  }

  function addLines(lines, paperColumns) {
    const follow = roll.scrollHeight - roll.scrollTop - roll.clientHeight < 48;
    for (const line of lines) {
      if (!current) current = newReceipt();
      if (line.cut) {
        current.classList.remove('open');
        current = null;
      } else {
        current.appendChild(lineElement(line, paperColumns));
      }
    }
    const receipts = roll.querySelectorAll('.receipt');
    for (let i = 0; i < receipts.length - MAX_RECEIPTS; ++i) receipts[i].remove();
    if (follow && lines.length) roll.scrollTop = roll.scrollHeight;
  }

  function addGap(count) {
    const p = document.createElement('p');
    p.className = 'gap';
    p.textContent = '… ' + count + ' older lines not kept …';
    roll.appendChild(p);
    current = null;
  }

  function clearRoll() {
    roll.replaceChildren();
    const p = document.createElement('p');
    p.id = 'empty';
    p.className = 'empty';
    p.textContent = 'okta-sim was started again: nothing printed since.';
    roll.appendChild(p);
    current = null;
  }

  const pad = (n) => String(n).padStart(2, '0');

  function money(kopecks) {
    return Math.floor(kopecks / 100) + '.' + pad(kopecks % 100);
  }

  function offsetText(seconds) {
    if (seconds === 0) return 'the PC’s time';
    const sign = seconds < 0 ? '−' : '+';
    let s = Math.abs(seconds);
    const parts = [];
    for (const [unit, size] of [['d', 86400], ['h', 3600], ['min', 60], ['s', 1]]) {
      if (s >= size) {
        parts.push(Math.floor(s / size) + ' ' + unit);
        s %= size;
      }
    }
    return 'PC ' + sign + ' ' + parts.join(' ');
  }

  function inputValue(t) {
    const d = new Date(t * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' +
        pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  function setText(id, text) {
    const el = $(id);
    if (el.textContent !== text) el.textContent = text;
  }

  function cell(row, text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
  }

  // The newest frames, appended at the bottom; the oldest go beyond 300.
  function addFrames(entries) {
    const box = $('trace');
    const rows = $('trace-rows');
    const follow = box.scrollHeight - box.scrollTop - box.clientHeight < 32;
    for (const e of entries) {
      const tr = document.createElement('tr');
      tr.className = e.kind + (e.kind === 'reply' && e.code !== 0 ? ' refused' : '');
      tr.title = e.line;
      tr.dataset.frame = e.number;
      cell(tr, e.time);
      cell(tr, e.toDevice ? 'host → dev' : 'dev → host');
      if (e.kind === 'request') {
        tr.dataset.command = e.code;
        cell(tr, '0x' + e.code.toString(16).padStart(2, '0'));
      } else {
        if (e.kind === 'reply') tr.dataset.code = e.code;
        cell(tr, e.kind === 'reply' ? String(e.code) : '');
      }
      cell(tr, e.kind === 'other' ? e.what : e.name + (e.for ? ' — for ' + e.for : ''), 'name');
      cell(tr, e.rttMs === undefined ? '' : e.rttMs.toFixed(1) + ' ms', 'num');
      rows.appendChild(tr);
    }
    while (rows.children.length > MAX_FRAMES) rows.firstChild.remove();
    if (follow && entries.length) box.scrollTop = box.scrollHeight;
  }

  function showArchive(a) {
    const verdict = $('archive-verdict');
    const rows = $('archive-rows');
    if (a.error) {
      verdict.textContent = a.error;
      verdict.className = 'verdict bad';
      verdict.dataset.verified = 'false';
      rows.replaceChildren();
      return;
    }
    const count = a.documents.filter((d) => d.type !== undefined).length;
    verdict.dataset.verified = String(a.verified);
    verdict.className = 'verdict ' + (a.verified ? 'good' : 'bad');
    verdict.textContent = a.verified ?
        count + ' documents; okta-archive verify: everything checks' +
            (a.warnings ? ' (' + a.warnings + ' warnings)' : '') :
        'okta-archive verify: ' + a.faults.map((f) =>
            (f.number ? 'document ' + f.number + ': ' : '') + f.what).join('; ');
    rows.replaceChildren(...a.documents.map((d) => {
      const tr = document.createElement('tr');
      tr.dataset.number = d.number;
      cell(tr, String(d.number), 'num');
      cell(tr, d.problem ? '(' + d.problem + ')' : d.typeName);
      cell(tr, d.time || '');
      cell(tr, d.total === undefined ? '' : money(d.total), 'num');
      tr.setAttribute('aria-selected', String(d.number === chosen));
      return tr;
    }));
  }

  async function readArchive(key) {
    if (archiveBusy) return;
    archiveBusy = true;
    try {
      const res = await fetch('/api/archive', { cache: 'no-store' });
      const a = await res.json();
      showArchive(a);
      archiveKey = key;
      archiveAt = Date.now();
      archiveFaults = !a.verified;
      $('archive-verdict').dataset.readFor = key;
    } catch (e) {
      showArchive({ error: 'the archive cannot be read: ' + e.message });
    } finally {
      archiveBusy = false;
    }
  }

  async function showCopy(number) {
    chosen = number;
    for (const tr of document.querySelectorAll('#archive-rows tr')) {
      tr.setAttribute('aria-selected', String(Number(tr.dataset.number) === number));
    }
    const box = $('copy');
    try {
      const res = await fetch('/api/copy?number=' + number, { cache: 'no-store' });
      const c = await res.json();
      if (!res.ok) throw new Error(c.error || 'HTTP ' + res.status);
      const paper = document.createElement('div');
      paper.className = 'receipt';
      paper.dataset.copyOf = number;
      const cols = last ? last.paperColumns : 48;
      paper.style.width = 'calc(' + cols + 'ch + 2.4ch)';
      for (const line of c.lines) {
        if (!line.cut) paper.appendChild(lineElement(line, cols));
      }
      box.replaceChildren(paper);
    } catch (e) {
      const p = document.createElement('p');
      p.className = 'empty';
      p.textContent = 'No copy of document ' + number + ': ' + e.message;
      box.replaceChildren(p);
    }
  }

  function showState(s) {
    document.documentElement.style.setProperty('--cols', s.paperColumns);
    setText('board', s.board);
    const d = s.device;
    setText('ready', !s.power.on ? 'off' : s.ready ? 'ready' : 'starting…');
    const power = $('power');
    power.textContent = s.power.on ? (s.power.cutArmed ? 'on, cut at the next write' : 'on') : 'off';
    power.className = s.power.on ? 'on' : 'off';
    setText('power-note', s.power.lastOff ? '(last off: ' + s.power.lastOff + ')' : '');
    $('power').dataset.state = s.power.on ? (s.power.cutArmed ? 'armed' : 'on') : 'off';
    document.querySelector("[data-power='cut']").disabled = !s.power.on || s.power.cutArmed;
    document.querySelector("[data-power='on']").disabled = s.power.on;
    setText('cycle', d.cycle === 0 ? 'none yet' :
        d.cycle + (d.cycleOpen ? ', open since ' + d.cycleOpened : ', closed'));
    setText('receipts', String(d.cycleReceipts));
    setText('last-doc', d.lastDocument === 0 ? 'none' :
        d.lastDocument + ' at ' + d.lastDocumentTime);
    setText('open-doc', d.openDocumentName);
    setText('cash', money(d.cash));
    setText('free', String(d.freeSpace));
    setText('registrations', d.registrations + ' of ' + d.registrationLimit);

    const flags = $('flags');
    flags.replaceChildren(...d.flags.map((f) => {
      const li = document.createElement('li');
      li.textContent = f.name;
      li.dataset.flag = f.key;
      li.className = f.kind + (f.on ? ' on' : '');
      li.title = f.on ? 'set' : 'not set';
      return li;
    }));

    let known = false;
    for (const b of document.querySelectorAll('[data-printer]')) {
      const on = b.dataset.printer === s.printer;
      known = known || on;
      b.setAttribute('aria-pressed', String(on));
    }
    setText('printer-note', known ? '' :
        'The printer file holds “' + s.printer + '”, which the printer takes for ok.');
    for (const b of document.querySelectorAll('[data-card]')) {
      b.setAttribute('aria-pressed', String((b.dataset.card === 'in') === s.card));
    }
    setText('clock', s.clock.boardText);
    setText('offset', '(' + offsetText(s.clock.offset) + ')');
    if (!clockEdited && document.activeElement !== clockInput) {
      clockInput.value = inputValue(s.clock.board);
    }
  }

  function setLink(live) {
    const link = $('link');
    link.textContent = live ? 'live' : 'no connection to okta-sim';
    link.className = 'link ' + (live ? 'live' : 'down');
  }

  async function poll() {
    inFlight = true;
    let delay = POLL_MS;
    try {
      const res = await fetch('/api/state?paper=' + next + '&trace=' + traceNext,
          { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const s = await res.json();
      if (s.run !== run) {
        const fresh = run === null && next === 0;
        run = s.run;
        if (!fresh) {
          clearRoll();
          $('trace-rows').replaceChildren();
          traceNext = 0;
          next = 0;
          delay = 0;
          return;
        }
      }
      if (s.paper.first > next) addGap(s.paper.first - next);
      addLines(s.paper.lines, s.paperColumns);
      next = s.paper.first + s.paper.lines.length;
      if (next < s.paper.next) delay = 0;
      addFrames(s.trace.entries);
      traceNext = s.trace.next;
      last = s;
      showState(s);
      // The archive is read again when a document was stored, the power
      // changed (a cut may have left it as it is worth looking at) or the
      // device's start is over (it may have repaired it), and every few
      // seconds while it shows faults (the device may have been writing).
      const key = s.device.lastDocument + '/' + s.power.on + '/' + s.power.powerOns + '/' +
          s.ready;
      if (key !== archiveKey || (archiveFaults && Date.now() - archiveAt > ARCHIVE_RETRY_MS)) {
        readArchive(key);
      }
      setLink(true);
    } catch (e) {
      setLink(false);
      delay = RETRY_MS;
    } finally {
      inFlight = false;
      timer = setTimeout(poll, again ? 0 : delay);
      again = false;
    }
  }

  function pollSoon() {
    if (inFlight) {
      again = true;
    } else {
      clearTimeout(timer);
      poll();
    }
  }

  function say(text, error) {
    const m = $('message');
    m.textContent = text;
    m.className = error ? 'error' : '';
  }

  async function control(path, body, done) {
    try {
      const res = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const answer = await res.json().catch(() => ({}));
      if (!res.ok) throw new Error(answer.error || 'refused (HTTP ' + res.status + ')');
      say(done, false);
    } catch (e) {
      say(e.message, true);
    }
    pollSoon();
  }

  document.addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    const data = b.dataset;
    if (data.printer) {
      control('/api/printer', { state: data.printer }, 'Printer: ' + b.textContent + '.');
    } else if (data.card) {
      control('/api/card', { card: data.card }, 'SD card: ' + b.textContent + '.');
    } else if (data.clockStep && last) {
      control('/api/clock', { time: last.clock.board + Number(data.clockStep) },
          'Board clock moved ' + b.textContent + '.');
    } else if (data.power) {
      control('/api/power', { power: data.power }, data.power === 'cut' ?
          'The power goes at the device’s next write.' : 'The device is switched on.');
    } else if ('clockPc' in data) {
      control('/api/clock', { time: Math.floor(Date.now() / 1000) },
          'Board clock set to the PC’s time.');
    }
  });

  $('archive-rows').addEventListener('click', (ev) => {
    const tr = ev.target.closest('tr[data-number]');
    if (tr) showCopy(Number(tr.dataset.number));
  });

  clockInput.addEventListener('input', () => { clockEdited = true; });
  $('clock-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const t = new Date(clockInput.value).getTime();
    if (Number.isNaN(t)) {
      say('Give the board a date and a time.', true);
      return;
    }
    clockEdited = false;
    control('/api/clock', { time: Math.floor(t / 1000) }, 'Board clock set.');
  });

  poll();
})();
)page";

}  // namespace sim::panel_page
