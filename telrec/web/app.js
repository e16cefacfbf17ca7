// telrec's page: the call log, searched and paged, calls in progress, the
// charts, and a player per recording. Everything comes from this page's own
// server; a POST carries the page's secret in a header, which no other site
// can add.
'use strict';

const token = document.querySelector('meta[name="telrec-token"]').content;
const SVG = 'http://www.w3.org/2000/svg';
const PAGE = 50;

const state = {
  filter: {},
  cursors: [],   // the start of each earlier page, for "Newer"
  current: null, // the start of this page, null for the newest
  next: null,
  liveIds: null, // the ids of the calls in progress at the last poll
};

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function svg(tag, attrs = {}) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
}

function say(text, error = false) {
  const m = document.getElementById('message');
  m.textContent = text;
  m.classList.toggle('error', error);
}

async function getJson(url) {
  const r = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  if (r.status === 403)  // a new secret since this page was opened
    throw new Error('the session has ended (telrec was started again?): run telrec open');
  if (!r.ok) {
    let why = r.statusText;
    try { why = (await r.json()).error; } catch (e) { /* not JSON */ }
    throw new Error(why || `HTTP ${r.status}`);
  }
  return r.json();
}

function query(extra = {}) {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries({ ...state.filter, ...extra }))
    if (v !== '' && v !== null && v !== undefined) p.set(k, v);
  return p.toString();
}

function seconds(s) {
  if (s === null || s === undefined) return '';
  s = Math.round(s);
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(r)}` : `${m}:${two(r)}`;
}

function numberText(n) {
  return n === '' ? 'unknown' : n;
}

function row(c) {
  const tr = el('tr', { class: 'call', 'data-id': c.id });
  if (c.status === 'in progress') tr.classList.add('in-progress');
  const dir = c.direction + (c.parallel ? ' (parallel)' : '');
  tr.append(
    el('td', { class: 'start', 'data-label': 'Start', text: c.start }),
    el('td', { class: `direction dir-${c.direction}`, 'data-label': 'Direction', text: dir }),
    el('td', { class: 'number', 'data-label': 'Number', text: numberText(c.number) }),
    el('td', { class: 'length', 'data-label': 'Length', text: seconds(c.duration) }),
    el('td', { class: 'telephone', 'data-label': 'Telephone',
               text: c.office ? `${c.serial} (${c.desk})` : c.serial,
               title: `${c.product}, desk ${c.desk}` }),
    el('td', { class: 'status', 'data-label': 'Status', text: c.status }));
  const rec = el('td', { class: 'recording' });
  if (c.file && c.status !== 'in progress' && !c.playable) {
    rec.append(el('span', { class: 'elsewhere', text: `on desk ${c.desk}`, title: c.file }));
  } else if (c.file && c.status !== 'in progress') {
    // An office's id says so: the desk's own ids are other numbers.
    const src = `/api/calls/${c.id}/recording${c.office ? '?office=1' : ''}`;
    const sep = c.office ? '&' : '?';
    rec.append(
      el('audio', { controls: '', preload: 'metadata', src }),
      el('a', { class: 'download', href: `${src}${sep}download=1`, download: c.file,
                text: 'Download', title: c.file }));
  }
  tr.append(rec);
  const del = el('td', { class: 'actions' });
  if (c.status !== 'in progress') {
    const b = el('button', { type: 'button', class: 'delete', text: 'Delete' });
    b.addEventListener('click', () => confirmDelete(c));
    del.append(b);
  }
  tr.append(del);
  return tr;
}

async function loadCalls() {
  const extra = { limit: PAGE };
  if (state.current) {
    extra.before_start = state.current.start;
    extra.before_id = state.current.id;
  }
  const data = await getJson(`/api/calls?${query(extra)}`);
  const body = document.querySelector('#calls tbody');
  body.replaceChildren(...data.calls.map(row));
  document.getElementById('empty').hidden = data.calls.length > 0;
  state.next = data.next;
  document.getElementById('office-down').hidden = !data.office_down;
  document.getElementById('older').disabled = !data.next;
  document.getElementById('newer').disabled = state.cursors.length === 0 && !state.current;
}

// The days from the first to the last (local dates), at most a year.
function dayRange(days) {
  let first = state.filter.since || Object.keys(days).sort()[0];
  let last = state.filter.until || Object.keys(days).sort().slice(-1)[0];
  if (!first || !last) return [];
  const out = [];
  const d = new Date(`${first}T12:00:00`);
  const end = new Date(`${last}T12:00:00`);
  const floor = new Date(end); floor.setDate(floor.getDate() - 365);
  if (d < floor) d.setTime(floor.getTime());
  while (d <= end) {
    const y = d.getFullYear(), m = String(d.getMonth() + 1).padStart(2, '0');
    const dd = String(d.getDate()).padStart(2, '0');
    out.push(`${y}-${m}-${dd}`);
    d.setDate(d.getDate() + 1);
  }
  return out;
}

// Drawn at the size the chart has on screen, so its text is not stretched;
// drawn again when the window changes size.
function bars(target, labels, values, labelEvery) {
  target.redraw = () => bars(target, labels, values, labelEvery);
  const w = Math.max(100, target.clientWidth), h = Math.max(60, target.clientHeight);
  const top = 14, bottom = 18;
  target.setAttribute('viewBox', `0 0 ${w} ${h}`);
  const max = Math.max(1, ...values);
  const step = Math.min(48, w / Math.max(1, values.length));
  const parts = [svg('line', { class: 'baseline', x1: 0, x2: w, y1: h - bottom, y2: h - bottom })];
  values.forEach((v, i) => {
    const bh = (h - top - bottom) * v / max;
    const r = svg('rect', { class: 'bar', x: i * step + step * 0.1, width: step * 0.8,
                            y: h - bottom - bh, height: bh });
    const t = svg('title');
    t.textContent = `${labels[i]}: ${v}`;
    r.append(t);
    parts.push(r);
    if (i % labelEvery === 0) {
      const l = svg('text', { class: 'axis', x: i * step + step / 2, y: h - 4,
                              'text-anchor': 'middle' });
      l.textContent = labels[i];
      parts.push(l);
    }
  });
  const m = svg('text', { class: 'axis', x: 2, y: 10 });
  m.textContent = `max ${max}`;
  parts.push(m);
  target.replaceChildren(...parts);
}

async function loadChart() {
  const data = await getJson(`/api/chart?${query()}`);
  const days = dayRange(data.days);
  bars(document.getElementById('chart-days'), days.map((d) => d.slice(5)),
       days.map((d) => data.days[d] || 0), Math.max(1, Math.ceil(days.length / 8)));
  bars(document.getElementById('chart-hours'), [...Array(24).keys()].map(String), data.hours, 3);
}

async function loadTelephones() {
  const list = await getJson('/api/telephones');
  const sel = document.querySelector('#search select[name="telephone"]');
  const chosen = sel.value;
  sel.replaceChildren(el('option', { value: '', text: 'all' }),
    ...list.map((t) => el('option', { value: t.serial, text: `${t.serial} ${t.product}` })));
  sel.value = chosen;
}

async function refresh() {
  try {
    await Promise.all([loadCalls(), loadChart()]);
    say('');
  } catch (e) {
    say(`The call log could not be read: ${e.message}`, true);
  }
}

// Calls in progress, asked for every second; when one begins or ends the
// list and the chart are read again.
async function pollLive() {
  try {
    const calls = await getJson('/api/live');
    const list = document.getElementById('live-list');
    list.replaceChildren(...calls.map((c) => el('li', { 'data-id': c.id,
      text: `${c.direction} ${numberText(c.number)} on ${c.serial} since ${c.start.slice(11)}` })));
    document.getElementById('live').hidden = calls.length === 0;
    const ids = calls.map((c) => c.id).join(',');
    if (ids !== state.liveIds) {
      state.liveIds = ids;
      await refresh();
      loadTelephones().catch(() => {});
    }
  } catch (e) {
    say(`telrec does not answer: ${e.message}`, true);
  }
  setTimeout(pollLive, 1000);
}

let pending = null;

function confirmDelete(c) {
  pending = c;
  document.getElementById('confirm-text').textContent =
    `Delete the call of ${c.start} with ${numberText(c.number)}` +
    (c.file ? ' and its recording?' : '?');
  document.getElementById('confirm').showModal();
}

async function deletePending() {
  const c = pending;
  document.getElementById('confirm').close();
  if (!c) return;
  pending = null;
  try {
    const r = await fetch(`/api/calls/${c.id}/delete${c.office ? '?office=1' : ''}`, {
      method: 'POST', credentials: 'same-origin', headers: { 'X-Telrec-Token': token },
    });
    const data = await r.json();
    if (!r.ok) throw new Error(data.error);
    say(`Call of ${c.start} deleted.`);
    await Promise.all([loadCalls(), loadChart()]);
  } catch (e) {
    say(`Not deleted: ${e.message}`, true);
  }
}

function readFilter() {
  const f = new FormData(document.getElementById('search'));
  state.filter = Object.fromEntries([...f.entries()].map(([k, v]) => [k, String(v).trim()]));
  state.cursors = [];
  state.current = null;
}

document.getElementById('search').addEventListener('submit', (e) => {
  e.preventDefault();
  readFilter();
  refresh();
});
document.getElementById('search').addEventListener('reset', () => {
  setTimeout(() => { readFilter(); refresh(); }, 0);
});
document.getElementById('older').addEventListener('click', () => {
  if (!state.next) return;
  state.cursors.push(state.current);
  state.current = state.next;
  loadCalls().catch((e) => say(e.message, true));
});
document.getElementById('newer').addEventListener('click', () => {
  state.current = state.cursors.length ? state.cursors.pop() : null;
  loadCalls().catch((e) => say(e.message, true));
});
document.getElementById('confirm-cancel').addEventListener('click', () => {
  pending = null;
  document.getElementById('confirm').close();
});
document.getElementById('confirm-delete').addEventListener('click', deletePending);

window.addEventListener('resize', () => {
  for (const c of document.querySelectorAll('#charts svg')) if (c.redraw) c.redraw();
});

loadTelephones().catch(() => {});
pollLive();
