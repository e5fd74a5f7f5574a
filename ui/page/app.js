// The page only asks the front-end on its own origin; the front-end signs
// whatever reaches the agent, so nothing here ever holds a signature.
'use strict';

const $ = (id) => document.getElementById(id);
const rows = new Map();  // id -> the row's elements, kept so focus survives updates
let playingId = null;
let frontEndDown = false;

function say(text, kind) {
  const m = $('messages');
  m.textContent = text;
  m.className = kind || '';
}

function bytes(n) {
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GiB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MiB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KiB';
  return n + ' B';
}

function rate(n) { return bytes(n) + '/s'; }

function duration(s) {
  if (s < 0) return '–';
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s % 60;
  return (h ? h + ':' + String(m).padStart(2, '0') : m) + ':' + String(sec).padStart(2, '0');
}

// A form post to the front-end; resolves to the reply's JSON, or throws an
// Error whose message is for a person.
async function post(path, fields) {
  let reply;
  try {
    reply = await fetch(path, { method: 'POST', body: new URLSearchParams(fields) });
  } catch (e) {
    throw new Error('The front-end does not answer: is daderarav-ui still running?');
  }
  let data = {};
  try { data = await reply.json(); } catch (e) { /* an empty or broken reply */ }
  if (!reply.ok) throw new Error(data.error || ('The request failed (HTTP ' + reply.status + ').'));
  return data;
}

async function act(action, id, name) {
  try {
    await post(action, { id });
    say({ pause: 'Paused ', resume: 'Resumed ', stop: 'Stopped ' }[action] + name + '.', 'ok');
    refresh();
  } catch (e) {
    say(e.message, 'error');
  }
}

function button(text, label, onclick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'plain';
  b.textContent = text;
  b.setAttribute('aria-label', label);
  b.addEventListener('click', onclick);
  return b;
}

function makeRow(t) {
  const li = document.createElement('li');
  li.dataset.id = t.id;
  const top = document.createElement('div');
  top.className = 'top';
  const name = document.createElement('span');
  name.className = 'name';
  const state = document.createElement('span');
  state.className = 'state';
  top.append(name, state);
  const bar = document.createElement('progress');
  bar.max = 1;
  bar.value = 0;
  const figures = document.createElement('div');
  figures.className = 'figures';
  const size = document.createElement('span');
  const percent = document.createElement('span');
  const speed = document.createElement('span');
  const left = document.createElement('span');
  figures.append(percent, size, speed, left);
  const sources = document.createElement('ul');
  sources.className = 'sources';
  sources.setAttribute('aria-label', 'Sources');
  const actions = document.createElement('div');
  actions.className = 'actions';
  const row = { li, name, state, bar, size, percent, speed, left, sources, t };
  row.pause = button('Pause', 'Pause ' + t.name, () => act('pause', t.id, row.t.name));
  row.resume = button('Resume', 'Resume ' + t.name, () => act('resume', t.id, row.t.name));
  row.stop = button('Stop', 'Stop ' + t.name, () => act('stop', t.id, row.t.name));
  row.play = button('Play', 'Play ' + t.name, () => play(row.t));
  actions.append(row.play, row.pause, row.resume, row.stop);
  li.append(top, bar, figures, sources, actions);
  $('tasks').append(li);
  rows.set(t.id, row);
  return row;
}

function updateRow(row, t) {
  row.t = t;
  row.name.textContent = t.name;
  row.state.textContent = t.state + (t.error ? ': ' + t.error : '');
  row.state.className = 'state ' + t.state;
  const size = t.size > 0 ? t.size : 1;
  row.bar.max = size;
  row.bar.value = Math.min(t.finished, size);
  row.bar.setAttribute('aria-label', 'Progress of ' + t.name);
  const pct = t.size > 0 ? (100 * t.finished / t.size) : 0;
  row.percent.textContent = pct.toFixed(1) + ' %';
  row.size.textContent = bytes(t.finished) + ' of ' + bytes(t.size);
  row.speed.textContent = t.state === 'downloading' ? rate(t.speed) : '';
  row.left.textContent = t.state === 'downloading' ? duration(t.eta) + ' left' : '';
  const labels = ['Pause', 'Resume', 'Stop', 'Play'];
  [row.pause, row.resume, row.stop, row.play].forEach((b, i) => {
    b.setAttribute('aria-label', labels[i] + ' ' + t.name);
  });
  const active = t.state === 'downloading' || t.state === 'waiting';
  row.pause.disabled = !active;
  row.stop.disabled = t.state === 'stopped' || t.state === 'finished';
  row.resume.disabled = !t.resumable || active || t.state === 'finished';
  const items = t.sources.map((s) => s.addr + ' · ' + s.kind + ' · ' + bytes(s.bytes));
  if (row.sources.dataset.text !== items.join('\n')) {
    row.sources.dataset.text = items.join('\n');
    row.sources.replaceChildren(...items.map((text) => {
      const li = document.createElement('li');
      li.textContent = text;
      return li;
    }));
  }
}

function play(t) {
  const v = $('player');
  $('player-box').hidden = false;
  if (playingId !== t.id) {
    playingId = t.id;
    v.src = 'video?id=' + encodeURIComponent(t.id);
  }
  $('playing').textContent = t.name;
  v.play().catch((e) => say('The player cannot start: ' + e.message, 'error'));
}

function render(data) {
  const agent = $('agent');
  agent.hidden = !data.agent.problem;
  if (agent.textContent !== data.agent.problem) agent.textContent = data.agent.problem;
  $('totals').textContent = 'Down ' + rate(data.speed.down) + ' · Up ' + rate(data.speed.up);
  const seen = new Set();
  for (const t of data.tasks) {
    seen.add(t.id);
    updateRow(rows.get(t.id) || makeRow(t), t);
  }
  for (const [id, row] of rows) {
    if (!seen.has(id)) { row.li.remove(); rows.delete(id); }
  }
  $('empty').hidden = data.tasks.length > 0;
  for (const [key, field] of [['down', 'down-budget'], ['up', 'up-budget']]) {
    const input = $(field);
    if (document.activeElement !== input && !input.dataset.edited) input.value = data.budget[key];
  }
}

async function refresh() {
  try {
    const reply = await fetch('tasks', { cache: 'no-store' });
    if (!reply.ok) throw new Error('HTTP ' + reply.status);
    render(await reply.json());
    if (frontEndDown) { frontEndDown = false; say('The front-end answers again.', 'ok'); }
  } catch (e) {
    frontEndDown = true;
    const agent = $('agent');
    agent.hidden = false;
    agent.textContent = 'The front-end does not answer: is daderarav-ui still running?';
  }
}

$('add-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const link = $('link').value.trim(), folder = $('folder').value.trim();
  try {
    await post('add', { link, folder });
    localStorage.setItem('folder', folder);
    $('link').value = '';
    say('Added. The download starts as soon as sources answer.', 'ok');
    refresh();
  } catch (e) {
    say(e.message, 'error');
  }
});

$('budget-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  try {
    const r = await post('budget', { down: $('down-budget').value, up: $('up-budget').value });
    delete $('down-budget').dataset.edited;
    delete $('up-budget').dataset.edited;
    say('Budgets set: down ' + (r.down || 'no limit') + ', up ' + (r.up || 'no limit') +
        (r.down || r.up ? ' kbit/s.' : '.'), 'ok');
    refresh();
  } catch (e) {
    say(e.message, 'error');
  }
});

for (const id of ['down-budget', 'up-budget']) {
  $(id).addEventListener('input', () => { $(id).dataset.edited = '1'; });
}

$('player').addEventListener('error', () => {
  const err = $('player').error;
  say('The player stopped: ' + (err && err.message ? err.message : 'the film cannot be read') + '.', 'error');
});

$('folder').value = localStorage.getItem('folder') || '';
refresh();
setInterval(refresh, 1000);
