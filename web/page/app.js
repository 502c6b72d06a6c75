// The console page: everything it shows comes from the JSON API, and every text is put
// in as text, never as markup.
'use strict';

let csrf = '';
let stream = null;
let session = null;
const queue = { offset: 0, limit: 50, more: false };
let feed = null;
let previewTimer = 0;
let refreshTimer = 0;

const $ = (id) => document.getElementById(id);

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function button(label, go, cls) {
  const b = el('button', label, cls);
  b.type = 'button';
  b.addEventListener('click', () => go().catch((e) => alert(e.message)));
  return b;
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

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== '' && v !== undefined) q.set(k, v);
  return q.toString();
}

// ---- The queue: one page at a time, sorted and filtered by the server.

function taskRow(t) {
  const row = el('li', undefined, 'task');
  row.dataset.id = t.id;
  const name = el('span', t.filename || t.url, 'name');
  name.title = t.url;
  const bar = el('progress');
  bar.max = 100;
  bar.value = t.progress;
  bar.setAttribute('aria-label', 'progress');
  const facts = el('span', t.progress.toFixed(1) + ' %' + (t.rate ? ' · ' + size(t.rate) + '/s' : '') +
                   (t.time_left >= 0 ? ' · ' + duration(t.time_left) : ''), 'facts');
  const state = el('span', t.state, 'state state-' + t.state.replace(/\(.*/, ''));
  row.append(name, state, bar, facts);
  if (t.why) row.append(el('span', t.why, 'why'));
  if (session && session.admin) row.append(el('span', t.user, 'quiet'));
  const actions = el('span', undefined, 'actions');
  const paused = t.status === 3;
  actions.append(
    button(paused ? 'Resume' : 'Pause', () => api('POST', '/api/tasks/' + t.id + (paused ? '/resume' : '/pause')).then(loadTasks),
           paused ? 'resume' : 'pause'),
    button('Delete', () => api('DELETE', '/api/tasks/' + t.id).then(loadTasks), 'delete'));
  row.append(actions);
  return row;
}

function renderTasks(data) {
  const list = $('tasks');
  list.replaceChildren(...data.tasks.map(taskRow));
  $('no-tasks').hidden = data.tasks.length > 0;
  queue.more = data.more;
  $('tasks-prev').disabled = queue.offset === 0;
  $('tasks-next').disabled = !data.more;
  $('tasks-page').textContent = data.tasks.length
    ? (queue.offset + 1) + '–' + (queue.offset + data.tasks.length) : '';
}

async function loadTasks() {
  const sort = $('queue-sort').value;
  renderTasks(await api('GET', '/api/tasks?' + query({
    limit: queue.limit, offset: queue.offset, sort, order: sort === 'filename' ? 'asc' : '',
    state: $('queue-state').value, q: $('queue-words').value.trim(),
    user: session && session.admin ? $('queue-user').value.trim() : '' })));
}

// The live stream says that something moved; the page in view is read again, at most
// every half second.
function refreshSoon() {
  if (refreshTimer) return;
  refreshTimer = setTimeout(() => { refreshTimer = 0; loadTasks().catch(() => {}); }, 500);
}

// ---- Events.

function addEvent(e, first) {
  const item = el('li');
  item.dataset.kind = e.kind;
  const when = el('time', new Date(e.at * 1000).toLocaleString());
  item.append(when, el('strong', e.kind), ' ' + (e.title || '') + (e.detail ? ' (' + e.detail + ')' : ''));
  const list = $('events');
  if (first) list.prepend(item); else list.append(item);
}

async function loadEvents() {
  const list = $('events');
  list.replaceChildren();
  const events = (await api('GET', '/api/events?limit=50')).events;
  for (const e of events.reverse()) addEvent(e, false);
}

// ---- Feeds, filters, decisions, history.

function feedRow(f) {
  const row = el('li', undefined, 'feed');
  row.append(el('span', f.title || f.url, 'name'),
             el('span', (f.last_outcome || 'not updated yet') + (f.last_error ? ': ' + f.last_error : ''), 'why'));
  const actions = el('span', undefined, 'actions');
  actions.append(
    button('Open', () => openFeed(f)),
    button('Rename', async () => {
      const title = prompt('New name of the feed', f.title || '');
      if (title) { await api('PATCH', '/api/feeds/' + f.id, { title }); await loadFeeds(); }
    }),
    button('Remove', async () => {
      if (!confirm('Remove the feed with its filters?')) return;
      await api('DELETE', '/api/feeds/' + f.id);
      if (feed && feed.id === f.id) { feed = null; $('feed').hidden = true; }
      await loadFeeds();
    }, 'delete'));
  row.append(actions);
  return row;
}

async function loadFeeds() {
  const feeds = (await api('GET', '/api/feeds')).feeds;
  $('feeds').replaceChildren(...feeds.map(feedRow));
  if (!feeds.length) $('feeds').append(el('li', 'No feeds.', 'quiet'));
}

function decisionRow(item) {
  const row = el('li', undefined, 'item');
  row.append(el('span', item.title, 'name'),
             el('span', item.outcome || (item.take ? 'would be taken' : 'not decided'), 'outcome-' + (item.outcome || '')),
             el('span', item.reason || '', 'why'));
  return row;
}

function filterRow(f) {
  const row = el('li', undefined, 'filter');
  row.append(el('span', f.name, 'name'),
             el('span', 'contains “' + f.match + '”' + (f.not_match ? ', not “' + f.not_match + '”' : '') + ' → ' + f.destination, 'facts'),
             el('span', f.enable ? 'on' : 'off', f.enable ? 'state-finished' : 'state-paused'));
  const actions = el('span', undefined, 'actions');
  actions.append(
    button('Edit', async () => editFilter(f)),
    button(f.enable ? 'Switch off' : 'Switch on', async () => {
      await api('PATCH', '/api/filters/' + f.id, { enable: !f.enable });
      await loadFeedDetail();
    }),
    button('Remove', async () => { await api('DELETE', '/api/filters/' + f.id); await loadFeedDetail(); }, 'delete'));
  row.append(actions);
  return row;
}

function editFilter(f) {
  $('filter-id').value = f ? f.id : '';
  $('filter-name').value = f ? f.name : '';
  $('filter-match').value = f ? f.match : '';
  $('filter-not').value = f ? f.not_match : '';
  $('filter-destination').value = f ? f.destination : '';
  $('filter-save').textContent = f ? 'Save changes' : 'Save filter';
  preview();
  $('filter-name').focus();
}

async function loadFeedDetail() {
  const [filters, items] = await Promise.all([
    api('GET', '/api/feeds/' + feed.id + '/filters'), api('GET', '/api/feeds/' + feed.id + '/items')]);
  $('filters').replaceChildren(...filters.items.map(filterRow));
  if (!filters.items.length) $('filters').append(el('li', 'No filters: nothing is taken.', 'quiet'));
  $('items').replaceChildren(...items.items.map(decisionRow));
}

async function openFeed(f) {
  feed = f;
  $('feed').hidden = false;
  $('feed-title').textContent = f.title || f.url;
  editFilter(null);
  await loadFeedDetail();
  $('feed-title').scrollIntoView();
}

// What the filter being written would take, asked again shortly after each keystroke.
function preview() {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(async () => {
    if (!feed) return;
    try {
      const data = await api('GET', '/api/feeds/' + feed.id + '/preview?' + query({
        match: $('filter-match').value, not_match: $('filter-not').value, limit: 50 }));
      $('preview-count').textContent = data.take + ' of ' + data.total + ' items would be taken';
      $('preview').replaceChildren(...data.items.map(decisionRow));
      $('filter-error').textContent = '';
    } catch (e) {
      $('filter-error').textContent = e.message;
    }
  }, 250);
}

async function loadHistory() {
  const data = await api('GET', '/api/history');
  $('history').replaceChildren(...data.items.map((h) => {
    const row = el('li', undefined, 'item');
    row.append(el('span', h.title || h.key, 'name'), el('span', h.key, 'facts'),
               el('span', undefined, 'actions'));
    row.lastChild.append(button('Forget', async () => {
      await api('DELETE', '/api/history/' + encodeURIComponent(h.key));
      await loadHistory();
    }));
    return row;
  }));
  if (!data.items.length) $('history').append(el('li', 'Nothing taken by a filter yet.', 'quiet'));
}

// ---- Settings and rules.

async function loadSettings() {
  const s = await api('GET', '/api/settings');
  $('set-share').value = s.share;
  $('set-watch').checked = s.watch.enabled;
  $('set-folder').value = s.watch.folder;
  $('set-delete').checked = s.watch.delete_torrent;
  if (!session.admin) return;
  const r = await api('GET', '/api/rules');
  $('rule-user').value = r.max_per_user;
  $('rule-host').value = r.max_per_host;
  $('rule-margin').value = r.free_space_margin;
  $('rule-active').value = r.max_active;
  $('rule-rate').value = r.rate_limit_kib;
  $('rule-alt-rate').value = r.alt_rate_limit_kib;
}

async function saveSettings() {
  const body = { watch: { enabled: $('set-watch').checked, delete_torrent: $('set-delete').checked } };
  if ($('set-share').value.trim()) body.share = $('set-share').value.trim();
  if ($('set-folder').value.trim()) body.watch.folder = $('set-folder').value.trim();
  await api('PATCH', '/api/settings', body);
}

async function saveRules() {
  const body = { max_per_user: +$('rule-user').value, max_per_host: +$('rule-host').value,
                 free_space_margin: +$('rule-margin').value, max_active: +$('rule-active').value,
                 rate_limit_kib: +$('rule-rate').value, alt_rate_limit_kib: +$('rule-alt-rate').value };
  const user = $('weight-user').value.trim();
  if (user) body.weights = { [user]: +$('weight').value };
  await api('PATCH', '/api/rules', body);
}

// ---- The session.

function listen() {
  if (stream) stream.close();
  stream = new EventSource('/api/stream');
  stream.addEventListener('open', () => $('live').classList.add('on'));
  stream.addEventListener('error', () => $('live').classList.remove('on'));
  stream.addEventListener('journal', (m) => {
    addEvent(JSON.parse(m.data), true);
    refreshSoon();
  });
  stream.addEventListener('tasks', refreshSoon);
}

function showLogin() {
  if (stream) stream.close();
  $('console').hidden = true;
  $('tabs').hidden = true;
  $('logout').hidden = true;
  $('login-box').hidden = false;
  $('who').textContent = '';
}

async function showConsole(s) {
  session = s;
  csrf = s.csrf;
  $('who').textContent = s.user + (s.admin ? ' (administrator)' : '');
  $('login-box').hidden = true;
  $('console').hidden = false;
  $('tabs').hidden = false;
  $('logout').hidden = false;
  $('admin').hidden = !s.admin;
  $('queue-user-box').hidden = !s.admin;
  await Promise.all([loadTasks(), loadEvents(), loadFeeds(), loadHistory(), loadSettings()]);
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

// A form whose submission runs `go`, telling the outcome in `out` (a role=status line).
function onSubmit(form, out, go, done) {
  $(form).addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $(out).textContent = '';
    try {
      await go();
      if (done) $(out).textContent = done;
    } catch (e) {
      $(out).textContent = e.message;
    }
  });
}

// A link handed over by the system (a magnet link opened, a page shared) fills the add
// field; adding it stays the user's own click.
function takeSharedLink() {
  const params = new URLSearchParams(location.search);
  const link = params.get('add') || params.get('url') || params.get('text') || '';
  if (link) $('url').value = link.trim();
  if (navigator.registerProtocolHandler) {
    $('register-magnet').hidden = false;
    $('register-magnet').addEventListener('click', () =>
      navigator.registerProtocolHandler('magnet', location.origin + '/?add=%s'));
  }
}

document.addEventListener('DOMContentLoaded', () => {
  onSubmit('login', 'login-error', async () => {
    await showConsole(await api('POST', '/api/login', { user: $('user').value, password: $('password').value }));
    $('password').value = '';
  });
  $('logout').addEventListener('click', () => api('POST', '/api/logout').finally(showLogin));
  onSubmit('add', 'add-error', async () => {
    const file = $('torrent').files[0];
    const body = file ? { torrent: await readFile(file), name: file.name } : { url: $('url').value.trim() };
    await api('POST', '/api/tasks', body);
    $('url').value = '';
    $('torrent').value = '';
    queue.offset = 0;
    await loadTasks();
  });
  onSubmit('queue-view', 'add-error', async () => { queue.offset = 0; await loadTasks(); });
  for (const id of ['queue-state', 'queue-sort', 'queue-words', 'queue-user'])
    $(id).addEventListener('change', () => { queue.offset = 0; loadTasks().catch((e) => alert(e.message)); });
  $('tasks-prev').addEventListener('click', () => { queue.offset = Math.max(0, queue.offset - queue.limit); loadTasks(); });
  $('tasks-next').addEventListener('click', () => { if (queue.more) { queue.offset += queue.limit; loadTasks(); } });
  onSubmit('subscribe', 'feed-result', async () => {
    $('feed-result').textContent = 'Fetching…';
    const f = await api('POST', '/api/feeds', { url: $('feed-url').value.trim(), download_all: $('feed-all').checked });
    $('feed-result').textContent = 'Subscribed to ' + (f.title || f.url) + ': ' + f.items + ' items.';
    $('feed-url').value = '';
    await loadFeeds();
  });
  onSubmit('filter', 'filter-error', async () => {
    const body = { name: $('filter-name').value, match: $('filter-match').value,
                   not_match: $('filter-not').value, destination: $('filter-destination').value.trim() };
    const id = $('filter-id').value;
    await (id ? api('PATCH', '/api/filters/' + id, body) : api('POST', '/api/feeds/' + feed.id + '/filters', body));
    editFilter(null);
    await loadFeedDetail();
  });
  $('filter-new').addEventListener('click', () => editFilter(null));
  for (const id of ['filter-match', 'filter-not']) $(id).addEventListener('input', preview);
  onSubmit('settings', 'settings-result', saveSettings, 'Saved.');
  onSubmit('rules', 'rules-result', saveRules, 'Saved.');
  takeSharedLink();
  api('GET', '/api/session').then(showConsole).catch(showLogin);
});
