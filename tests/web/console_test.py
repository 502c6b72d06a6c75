#!/usr/bin/env python3
"""The web console against a real server, database, PAM stack and browser.

Usage: console_test.py TORVALE_CLI ARTEFACT_DIR. Needs root (it makes host accounts for
the test users and removes them), the test cluster's PG* variables, chromium and
chromedriver. Logins go through a PAM service file of the test's own (pam_exec and a
password list in a scratch directory); the system's PAM files are not touched.
"""
import base64
import hashlib
import http.client
import http.server
import json
import os
import shutil
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

CLI = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else 'torvale'
ARTEFACTS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else tempfile.gettempdir()
SUFFIX = str(os.getpid())
ALICE, BOB, ROOT = 'tvwa' + SUFFIX, 'tvwb' + SUFFIX, 'tvwr' + SUFFIX
PASSWORDS = {ALICE: 'wonder "land" $(id)', BOB: 'builder', ROOT: 'r00t\\pass'}


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def sql(statement):
    return subprocess.run(['psql', '-qAt', '-U', 'admin', '-d', 'download', '-c', statement],
                          check=True, capture_output=True, text=True).stdout.strip()


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


class Console:
    """A `torvale web` process on a free port, stopped by close()."""

    def __init__(self, root, *extra):
        self.port = free_port()
        env = dict(os.environ, TORVALE_ROOT=root)
        self.proc = subprocess.Popen([CLI, 'web', '--listen', f'127.0.0.1:{self.port}',
                                      '--pam-service', 'torvale-test', *extra],
                                     env=env, stdout=subprocess.PIPE, text=True)
        assert 'http://' in self.proc.stdout.readline()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Client:
    """One browser's worth of state: the session cookie and the CSRF token."""

    def __init__(self, console, host=None):
        self.port = console.port
        self.host = host or f'127.0.0.1:{self.port}'
        self.cookie = ''
        self.csrf = ''

    def call(self, method, path, body=None, headers=None, raw=None):
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        h = {'Host': self.host}
        if self.cookie:
            h['Cookie'] = self.cookie
        if self.csrf and method != 'GET':
            h['X-CSRF-Token'] = self.csrf
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        if data is not None:
            h['Content-Type'] = 'application/json'
        h.update(headers or {})
        conn.request(method, path, body=data, headers=h, )
        res = conn.getresponse()
        text = res.read().decode()
        conn.close()
        return res.status, (json.loads(text) if text else None), res

    def login(self, user, password=None):
        status, body, res = self.call('POST', '/api/login',
                                      {'user': user, 'password': password or PASSWORDS[user]})
        if status == 200:
            self.cookie = res.getheader('Set-Cookie').split(';')[0]
            self.csrf = body['csrf']
        return status, body, res


class PacedFiles(http.server.ThreadingHTTPServer):
    """Files on loopback, sent 64 KiB every 60 ms (about 1 MiB/s): slow enough to watch."""

    def __init__(self, files):
        self.files = files

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                body = files.get(handler.path)
                if body is None:
                    handler.send_error(404)
                    return
                handler.send_response(200)
                handler.send_header('Content-Length', str(len(body)))
                handler.end_headers()
                for at in range(0, len(body), 64 << 10):
                    handler.wfile.write(body[at:at + (64 << 10)])
                    time.sleep(0.06)

            def log_message(handler, *args):
                pass

        super().__init__(('127.0.0.1', 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f'http://127.0.0.1:{self.server_address[1]}{path}'

    def close(self):
        self.shutdown()
        self.server_close()


class Daemon:
    """`torvale daemon --foreground` in the console's scratch root, with a host layout of
    its own: a volume, its temporary download directory and the share "downloads"."""

    def __init__(self, root):
        os.chmod(root, 0o755)  # the transfer process walks to the temporary directory
        if subprocess.run(['getent', 'passwd', 'torvale'], capture_output=True).returncode != 0:
            run('useradd', '--system', '--no-create-home', '--shell', '/usr/sbin/nologin',
                'torvale')
        self.share = f'{root}/volume1/downloads'
        for d in ('proc', 'etc/torvale', 'var/services', 'volume1/@download',
                  'volume1/downloads', 'var/packages/Torvale/etc'):
            os.makedirs(f'{root}/{d}', exist_ok=True)
        with open(f'{root}/proc/mounts', 'w') as f:
            f.write(f'/dev/web1 {root}/volume1 ext4 rw 0 0\n')
        if not os.path.islink(f'{root}/var/services/download'):
            os.symlink(f'{root}/volume1/@download', f'{root}/var/services/download')
        with open(f'{root}/etc/torvale/shares', 'w') as f:
            f.write(f'downloads\t{self.share}\t0\n')
        with open(f'{root}/var/packages/Torvale/etc/settings.conf', 'w') as f:
            f.write('download_fetch_allow_hosts="127.0.0.1"\n')
        # Downloads allowed at every hour, whatever an earlier test left configured.
        sql("TRUNCATE download_schedule, download_daemon_conf")
        sql("UPDATE sysconf SET download_when = ''")
        self.log = open(f'{root}/daemon.log', 'ab')
        self.proc = subprocess.Popen([CLI, 'daemon', '--foreground'],
                                     env=dict(os.environ, TORVALE_ROOT=root), stderr=self.log)
        deadline = time.time() + 10
        while time.time() < deadline and '"daemon_segment" : true' not in subprocess.run(
                [CLI, '--json', 'trigger'], env=dict(os.environ, TORVALE_ROOT=root),
                capture_output=True, text=True).stdout:
            time.sleep(0.05)

    def close(self):
        self.proc.terminate()
        code = self.proc.wait(10)
        self.log.close()
        return code


class Env:
    """The scratch root with the PAM service, the test users, and one console."""
    root = None
    console = None
    made_group = False


def setUpModule():
    root = Env.root = tempfile.mkdtemp(prefix='tvweb')
    os.makedirs(f'{root}/etc/pam.d')
    with open(f'{root}/passwords', 'w') as f:
        for user, password in PASSWORDS.items():
            f.write(f'{user}:{password}\n')
    with open(f'{root}/checkpw', 'w') as f:
        f.write('#!/bin/sh\n'
                'IFS= read -r password || [ -n "$password" ] || exit 1\n'
                'password=$(printf "%s" "$password" | tr -d "\\000")\n'
                f'grep -qxF -- "$PAM_USER:$password" "{root}/passwords"\n')
    os.chmod(f'{root}/checkpw', 0o755)
    with open(f'{root}/etc/pam.d/other', 'w') as f:
        f.write('auth required pam_deny.so\naccount required pam_deny.so\n')
    with open(f'{root}/etc/pam.d/torvale-test', 'w') as f:
        f.write(f'auth required pam_exec.so quiet expose_authtok {root}/checkpw\n'
                'account required pam_permit.so\n')
    Env.made_group = subprocess.run(['getent', 'group', 'administrators'],
                                    capture_output=True).returncode != 0
    if Env.made_group:
        run('groupadd', 'administrators')
    for user in PASSWORDS:
        run('useradd', '-M', '-N', user)
        run(CLI, 'user', 'share', 'set', user, 'downloads')
    run('usermod', '-a', '-G', 'administrators', ROOT)
    sql('TRUNCATE download_queue, download_event RESTART IDENTITY')
    Env.console = Console(root)


def tearDownModule():
    if Env.console:
        Env.console.close()
    for user in PASSWORDS:
        subprocess.run(['userdel', user], capture_output=True)
    if Env.made_group:
        subprocess.run(['groupdel', 'administrators'], capture_output=True)
    sql(f"DELETE FROM user_setting WHERE username LIKE 'tvw%{SUFFIX}'")
    shutil.rmtree(Env.root, ignore_errors=True)


class Lines:
    """The lines a process writes, each read as soon as it is there."""

    def __init__(self, proc):
        self.fd, self.buffer = proc.stdout.fileno(), b''

    def next(self, seconds):
        """The next line within `seconds`, else ''."""
        deadline = time.time() + seconds
        while b'\n' not in self.buffer:
            ready, _, _ = select.select([self.fd], [], [], max(0, deadline - time.time()))
            chunk = os.read(self.fd, 65536) if ready else b''
            if not chunk:
                return ''
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b'\n', 1)
        return line.decode()


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.console = Env.console
        self.root = Env.root

    def client(self, user=None):
        c = Client(self.console)
        if user:
            self.assertEqual(c.login(user)[0], 200)
        return c

    def add(self, c, url):
        status, body, _ = c.call('POST', '/api/tasks', {'url': url})
        self.assertEqual(status, 201, body)
        return body['id']

    def test_login_cookie_and_slow_down(self):
        c = Client(self.console)
        status, body, res = c.login(ALICE)
        self.assertEqual(status, 200)
        self.assertEqual(len(body['csrf']), 64)
        cookie = res.getheader('Set-Cookie')
        for part in ('HttpOnly', 'SameSite=Strict', 'Path=/', 'Max-Age='):
            self.assertIn(part, cookie)
        self.assertEqual(c.call('GET', '/api/session')[1]['user'], ALICE)
        # Another address is not slowed down by these failures: the console sees one
        # address here, so the wait is checked in order.
        self.assertEqual(Client(self.console).login(BOB, 'wrong')[0], 401)
        status, body, res = Client(self.console).login(BOB)
        self.assertEqual(status, 429)
        self.assertGreaterEqual(int(res.getheader('Retry-After')), 1)
        time.sleep(1.2)
        self.assertEqual(Client(self.console).login(BOB)[0], 200)
        # A password that is right for another user is wrong for this one.
        time.sleep(0.1)
        self.assertEqual(Client(self.console).login(ALICE, PASSWORDS[BOB])[0], 401)
        time.sleep(1.2)

    def test_host_header_csrf_and_errors(self):
        alice = self.client(ALICE)
        before = sql(f"SELECT count(*) FROM download_queue WHERE username='{ALICE}'")
        foreign = Client(self.console, host='rebound.example.com')
        foreign.cookie, foreign.csrf = alice.cookie, alice.csrf
        for method, path in (('GET', '/'), ('GET', '/api/tasks'), ('POST', '/api/tasks')):
            status, body, _ = foreign.call(method, path, {'url': 'http://h/x'})
            self.assertEqual(status, 403, path)
            self.assertIn('Host', body['error'])
        token = alice.csrf
        alice.csrf = ''
        self.assertEqual(alice.call('POST', '/api/tasks', {'url': 'http://h/a'})[0], 403)
        alice.csrf = 'f' * 64
        self.assertEqual(alice.call('POST', '/api/tasks', {'url': 'http://h/a'})[0], 403)
        alice.csrf = token
        self.assertEqual(sql(f"SELECT count(*) FROM download_queue WHERE username='{ALICE}'"), before)
        for raw in ('{"url": ', '[1]', '"x"', '\x00', '{"a":' + '[' * 100 + ']' * 100 + '}'):
            status, body, _ = alice.call('POST', '/api/tasks', raw=raw)
            self.assertEqual(status, 400, raw)
            self.assertIn('error', body)
        status, body, _ = alice.call('POST', '/api/tasks', raw='{"torrent": "' + 'A' * (9 << 20) + '"}')
        self.assertEqual(status, 413)
        self.assertIn('large', body['error'])
        self.assertEqual(alice.call('GET', '/api/nothing')[0], 404)
        self.assertEqual(alice.call('GET', '/api/tasks/99999999999999999999')[0], 404)
        self.assertEqual(alice.call('GET', '/api/events?after=1e3')[0], 400)
        self.assertEqual(Client(self.console).call('GET', '/api/tasks')[0], 401)
        # A torrent upload is a file task of the user's.
        status, body, _ = alice.call('POST', '/api/tasks', {
            'torrent': base64.b64encode(b'd4:infod4:name1:xee').decode(), 'name': 'x.torrent'})
        self.assertEqual(status, 201, body)
        self.assertEqual(sql(f"SELECT username || ' ' || (torrent IS NOT NULL) FROM download_queue "
                             f"WHERE task_id={body['id']}"), f'{ALICE} true')
        self.assertEqual(alice.call('DELETE', f"/api/tasks/{body['id']}")[0], 200)

    def test_page_carries_no_inline_code(self):
        status, _, res = None, None, None
        conn = http.client.HTTPConnection('127.0.0.1', self.console.port, timeout=10)
        conn.request('GET', '/')
        res = conn.getresponse()
        page = res.read().decode()
        self.assertEqual(res.status, 200)
        policy = res.getheader('Content-Security-Policy')
        self.assertIn("script-src 'self'", policy)
        self.assertNotIn('unsafe-inline', policy)
        self.assertNotIn('<script>', page)
        self.assertNotIn(' style=', page)
        self.assertNotIn(' on', page.replace(' one', ''))  # no onclick= and the like

    def test_users_see_and_change_only_their_own(self):
        alice, bob, root = self.client(ALICE), self.client(BOB), self.client(ROOT)
        task = self.add(alice, 'http://example.com/alice.iso')
        self.assertEqual(alice.call('GET', f'/api/tasks/{task}')[1]['user'], ALICE)
        self.assertNotIn(task, [t['id'] for t in bob.call('GET', '/api/tasks')[1]['tasks']])
        for method, path in (('GET', f'/api/tasks/{task}'), ('POST', f'/api/tasks/{task}/pause'),
                             ('POST', f'/api/tasks/{task}/resume'), ('DELETE', f'/api/tasks/{task}')):
            status, body, _ = bob.call(method, path)
            self.assertEqual(status, 404, path)
        self.assertEqual(sql(f'SELECT status FROM download_queue WHERE task_id={task}'), '1')
        # Naming another user is an administrator's right: for anyone else it changes nothing.
        for path in ('/api/events', f'/api/events?user={ALICE}'):
            self.assertFalse([e for e in bob.call('GET', path)[1]['events'] if e['user'] == ALICE])
        self.assertTrue([e for e in root.call('GET', f'/api/events?user={ALICE}')[1]['events']
                         if e['task_id'] == task])
        self.assertIn(task, [t['id'] for t in root.call('GET', '/api/tasks')[1]['tasks']])
        self.assertEqual(root.call('POST', f'/api/tasks/{task}/pause')[0], 200)
        self.assertEqual(sql(f'SELECT status FROM download_queue WHERE task_id={task}'), '3')
        kinds = [e['kind'] for e in alice.call('GET', '/api/events')[1]['events'] if e['task_id'] == task]
        self.assertEqual(kinds, ['added', 'paused'])
        self.assertEqual(alice.call('DELETE', f'/api/tasks/{task}')[0], 200)
        self.assertEqual(sql(f'SELECT count(*) FROM download_queue WHERE task_id={task}'), '0')

    def test_stream_brings_the_users_events_once(self):
        alice = self.client(ALICE)
        conn = http.client.HTTPConnection('127.0.0.1', self.console.port, timeout=10)
        conn.request('GET', '/api/stream', headers={'Cookie': alice.cookie})
        res = conn.getresponse()
        self.assertEqual(res.getheader('Content-Type'), 'text/event-stream')
        time.sleep(0.5)
        bob = self.client(BOB)
        self.add(bob, 'http://example.com/bob.iso')  # not alice's: not sent to her
        task = self.add(alice, 'http://example.com/live.iso')
        run(CLI, 'task', 'set', str(task), '--status', '2', '--total-size', '1000')
        run(CLI, 'task', 'progress', str(task), '--size', '500', '--rate', '100', '--force')
        seen, tasks = [], None
        deadline = time.time() + 10
        while time.time() < deadline and (len(seen) < 2 or tasks is None):
            event = res.fp.readline().decode().strip()
            if event.startswith('event: '):
                data = json.loads(res.fp.readline().decode()[len('data: '):])
                if event == 'event: journal':
                    seen.append((data['user'], data['kind'], data['task_id']))
                elif data['tasks'] and data['tasks'][0]['current_size'] == 500:
                    tasks = data['tasks']
        conn.close()
        self.assertEqual(seen, [(ALICE, 'added', task), (ALICE, 'downloading', task)])
        self.assertEqual(tasks[0]['id'], task)
        self.assertEqual(tasks[0]['time_left'], 5)

    def test_expired_session(self):
        console = Console(self.root, '--session-seconds', '1')
        try:
            c = Client(console)
            self.assertEqual(c.login(ALICE)[0], 200)
            self.assertEqual(c.call('GET', '/api/tasks')[0], 200)
            time.sleep(2.2)
            status, body, _ = c.call('GET', '/api/tasks')
            self.assertEqual(status, 401)
            self.assertIn('log in', body['error'])
        finally:
            console.close()

    def test_events_command_follows(self):
        follow = subprocess.Popen([CLI, 'events', '--user', ALICE.upper(), '--follow', '--json',
                                   '--limit', '0', '--since', '1h'],
                                  stdout=subprocess.PIPE)
        lines = Lines(follow)
        try:
            time.sleep(0.5)
            task = self.add(self.client(ALICE), 'http://example.com/followed.iso')
            deadline = time.time() + 10
            event = {}
            while time.time() < deadline and event.get('task_id') != task:
                line = lines.next(1)
                event = json.loads(line) if line else {}
            self.assertEqual((event['kind'], event['detail'], event['user']), ('added', 'link', ALICE))
        finally:
            follow.terminate()
            follow.wait(5)
            follow.stdout.close()


class BrowserTest(unittest.TestCase):
    """The page in headless Chromium through chromedriver (WebDriver over HTTP)."""

    def wd(self, method, path, body=None):
        req = urllib.request.Request(f'http://127.0.0.1:{self.driver_port}{path}', method=method,
                                     data=json.dumps(body or {}).encode() if method == 'POST' else None,
                                     headers={'Content-Type': 'application/json'})
        with urllib.request.urlopen(req, timeout=60) as res:
            return json.loads(res.read())['value']

    def s(self, method, path='', body=None):
        return self.wd(method, f'/session/{self.session}{path}', body)

    def find(self, css):
        element = self.s('POST', '/element', {'using': 'css selector', 'value': css})
        return next(iter(element.values()))

    def text(self, css):
        return self.s('GET', f'/element/{self.find(css)}/text')

    def wait_for(self, what, check, seconds=15):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                if check():
                    return
            except (urllib.error.URLError, ConnectionError):
                pass
            time.sleep(0.2)
        self.fail(f'the page never showed {what}')

    def setUp(self):
        self.driver_port = free_port()
        self.driver = subprocess.Popen(['chromedriver', f'--port={self.driver_port}'],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for('chromedriver', lambda: self.wd('GET', '/status')['ready'])
        self.session = self.wd('POST', '/session', {'capabilities': {'alwaysMatch': {
            'browserName': 'chrome', 'goog:chromeOptions': {
                'binary': shutil.which('chromium') or '/usr/bin/chromium',
                'args': ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                         '--window-size=1200,900', f'--user-data-dir={Env.root}/chrome-{self._testMethodName}']}}}})['sessionId']

    def tearDown(self):
        try:
            self.s('DELETE')
        finally:
            self.driver.terminate()
            self.driver.wait(10)

    def log_in_and_add(self, user, url, name):
        """Logs `user` in through the form and adds `url`, whose task shows `name`."""
        self.s('POST', '/url', {'url': f'http://127.0.0.1:{Env.console.port}/'})
        self.wait_for('the login form', lambda: self.find('#user'))
        for css, value in (('#user', user), ('#password', PASSWORDS[user])):
            self.s('POST', f'/element/{self.find(css)}/value', {'text': value})
        self.s('POST', f"/element/{self.find('#login button')}/click")
        self.wait_for('the console', lambda: user in self.text('#who'))
        self.s('POST', f"/element/{self.find('#url')}/value", {'text': url})
        self.s('POST', f"/element/{self.find('#add button')}/click")
        self.wait_for('the new task', lambda: name in self.text('#tasks'))

    def test_log_in_add_watch_progress_pause(self):
        self.log_in_and_add(ALICE, 'http://example.com/pub/show.mkv', 'show.mkv')
        task = sql(f"SELECT task_id FROM download_queue WHERE username='{ALICE}'")
        self.wait_for('the live stream', lambda: 'on' in self.s(
            'GET', f"/element/{self.find('#live')}/attribute/class"))
        run(CLI, 'task', 'set', task, '--status', '2', '--total-size', str(400 << 20))
        run(CLI, 'task', 'progress', task, '--size', str(100 << 20), '--rate', str(1 << 20), '--force')
        self.wait_for('the progress', lambda: '25.0 %' in self.text('#tasks'))
        self.wait_for('the time left', lambda: '5 min 0 s' in self.text('#tasks'))
        self.s('POST', f"/element/{self.find('#tasks button.pause')}/click")
        self.wait_for('the pause', lambda: 'paused' in self.text('#tasks'))
        self.wait_for('the event', lambda: 'paused' in self.text('#events li:first-child'))
        os.makedirs(ARTEFACTS, exist_ok=True)
        with open(os.path.join(ARTEFACTS, 'console.png'), 'wb') as f:
            f.write(base64.b64decode(self.s('GET', '/screenshot')))
        self.assertEqual(sql(f'SELECT status FROM download_queue WHERE task_id={task}'), '3')

    def test_a_link_served_on_loopback_downloads_and_its_bar_reaches_100(self):
        body = os.urandom(4 << 20)
        files = PacedFiles({'/real.bin': body})
        daemon = Daemon(Env.root)
        try:
            self.log_in_and_add(BOB, files.url('/real.bin'), 'real.bin')

            def bar():
                element = self.find('#tasks progress')
                return float(self.s('GET', f'/element/{element}/property/value') or 0)
            self.wait_for('the bar between 0 and 100', lambda: 0 < bar() < 100, 20)
            self.wait_for('the bar at 100', lambda: bar() == 100 and '100.0 %' in self.text(
                '#tasks'), 30)
            task = sql(f"SELECT task_id FROM download_queue WHERE username='{BOB}'")
            self.assertEqual(sql(f'SELECT status FROM download_queue WHERE task_id={task}'), '5')
            with open(f'{daemon.share}/real.bin', 'rb') as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(),
                                 hashlib.sha256(body).hexdigest())
            self.assertEqual(os.stat(f'{daemon.share}/real.bin').st_uid,
                             int(run('id', '-u', BOB)))
            sql(f'DELETE FROM download_queue WHERE task_id={task}')  # the other tests count
        finally:
            self.assertEqual(daemon.close(), 0)
            files.close()


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
