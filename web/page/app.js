// The console page: everything it shows comes from the JSON API, and every text is put
// in as text, never as markup.
'use strict';

let csrf = '';
let stream = null;

const $ = (id) => document.getElementById(id);

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

async function api(method, path, body) {
  const options = { method, headers: {}, credentials: 'same-origin' };
  if (method !== 'GET') options.headers['X-CSRF-Token'] = csrf;
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const res = await fetch(path, options);
  const data = await res.json().catch(() => ({}));
  if (res.status === 401 && path !== '/api/login') showLogin();
  if (!res.ok) throw new Error(data.error || res.statusText);
  return data;
}

function size(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + ' ' + units[i];
}

function duration(s) {
  if (s < 0) return '';
  const h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60);
  return h ? h + ' h ' + m + ' min' : m ? m + ' min ' + (s % 60) + ' s' : s + ' s';
}

function renderTasks(tasks) {
  const body = $('tasks').tBodies[0];
  body.replaceChildren();
  $('no-tasks').hidden = tasks.length > 0;
  for (const t of tasks) {
    const row = el('tr');
    row.dataset.id = t.id;
    const name = el('td', t.filename || t.url, 'name');
    name.title = t.url;
    row.append(name, el('td', t.state, 'state state-' + t.state.replace(/\(.*/, '')));
    const bar = el('progress');
    bar.max = 100;
    bar.value = t.progress;
    const cell = el('td');
    cell.append(bar, ' ' + t.progress.toFixed(1) + ' %');
    row.append(cell, el('td', t.rate ? size(t.rate) + '/s' : ''), el('td', duration(t.time_left)));
    const actions = el('td');
    const paused = t.status === 3;
    for (const [label, go] of [[paused ? 'Resume' : 'Pause', () => api('POST', '/api/tasks/' + t.id + (paused ? '/resume' : '/pause'))],
                               ['Delete', () => api('DELETE', '/api/tasks/' + t.id)]]) {
      const b = el('button', label);
      b.className = label.toLowerCase();
      b.addEventListener('click', () => go().then(loadTasks).catch((e) => alert(e.message)));
      actions.append(b);
    }
    row.append(actions);
    body.append(row);
  }
}

function addEvent(e, first) {
  const item = el('li');
  item.dataset.kind = e.kind;
  const when = el('time', new Date(e.at * 1000).toLocaleString());
  item.append(when, el('strong', e.kind), ' ' + (e.title || '') + (e.detail ? ' (' + e.detail + ')' : ''));
  const list = $('events');
  if (first) list.prepend(item); else list.append(item);
}

async function loadTasks() {
  renderTasks((await api('GET', '/api/tasks')).tasks);
}

async function loadEvents() {
  const list = $('events');
  list.replaceChildren();
  const events = (await api('GET', '/api/events?limit=50')).events;
  for (const e of events.reverse()) addEvent(e, false);
}

async function showItems(feed) {
  const data = await api('GET', '/api/feeds/' + feed.id + '/items');
  $('items').hidden = false;
  $('items-title').textContent = feed.title || feed.url;
  const body = $('items').querySelector('tbody');
  body.replaceChildren();
  for (const item of data.items) {
    const row = el('tr');
    row.append(el('td', item.title), el('td', item.outcome || 'not decided', 'outcome-' + item.outcome), el('td', item.reason));
    body.append(row);
  }
}

async function loadFeeds() {
  const list = $('feeds');
  list.replaceChildren();
  for (const feed of (await api('GET', '/api/feeds')).feeds) {
    const item = el('li');
    const link = el('a', feed.title || feed.url);
    link.addEventListener('click', () => showItems(feed).catch((e) => alert(e.message)));
    item.append(link, el('span', ' ' + (feed.last_outcome || '') + (feed.last_error ? ': ' + feed.last_error : ''), 'quiet'));
    list.append(item);
  }
  if (!list.children.length) list.append(el('li', 'No feeds.', 'quiet'));
}

function listen() {
  if (stream) stream.close();
  stream = new EventSource('/api/stream');
  stream.addEventListener('open', () => $('live').classList.add('on'));
  stream.addEventListener('error', () => $('live').classList.remove('on'));
  stream.addEventListener('journal', (m) => {
    addEvent(JSON.parse(m.data), true);
    loadTasks().catch(() => {});
  });
  stream.addEventListener('tasks', (m) => renderTasks(JSON.parse(m.data).tasks));
}

function showLogin() {
  if (stream) stream.close();
  $('console').hidden = true;
  $('logout').hidden = true;
  $('login-box').hidden = false;
  $('who').textContent = '';
}

async function showConsole(session) {
  csrf = session.csrf;
  $('who').textContent = session.user + (session.admin ? ' (administrator)' : '');
  $('login-box').hidden = true;
  $('console').hidden = false;
  $('logout').hidden = false;
  await Promise.all([loadTasks(), loadEvents(), loadFeeds()]);
  listen();
}

function readFile(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result.split(',')[1] || '');
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

document.addEventListener('DOMContentLoaded', () => {
  $('login').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('login-error').textContent = '';
    try {
      await showConsole(await api('POST', '/api/login', { user: $('user').value, password: $('password').value }));
      $('password').value = '';
    } catch (e) {
      $('login-error').textContent = e.message;
    }
  });
  $('logout').addEventListener('click', () => api('POST', '/api/logout').finally(showLogin));
  $('add').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('add-error').textContent = '';
    try {
      const file = $('torrent').files[0];
      const body = file ? { torrent: await readFile(file), name: file.name } : { url: $('url').value.trim() };
      await api('POST', '/api/tasks', body);
      $('url').value = '';
      $('torrent').value = '';
      await loadTasks();
    } catch (e) {
      $('add-error').textContent = e.message;
    }
  });
  api('GET', '/api/session').then(showConsole).catch(showLogin);
});
