#!/usr/bin/env python3
"""Who may use the console, replayed as an attacker would against a real `torvale web`.

Usage: access_test.py TORVALE_CLI ARTEFACT_DIR. Needs what console_test.py needs (root
for the host accounts, the test cluster, chromium and chromedriver) and reuses its
scratch root, PAM service and users. The account phase of that PAM service is made to
refuse the names listed in the root's "denied" file.
"""
import base64
import http.client
import http.server
import json
import os
import select
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_test as ct  # noqa: E402  (reads the same arguments)
from console_test import ALICE, BOB, ROOT, PASSWORDS, Client, Console, Env, run, sql  # noqa: E402

S = ct.SUFFIX
# Accounts this file changes or removes, and two that differ only in letter case.
GONE, LOCKED, EXPIRED, DENIED, DEMOTED = (f'tvx{c}{S}' for c in 'glepd')
LOWER, UPPER = f'tvxcase{S}', f'TVXCASE{S}'
MINE = {GONE: 'gone', LOCKED: 'locked', EXPIRED: 'expired', DENIED: 'denied',
        DEMOTED: 'demoted', LOWER: 'lower', UPPER: 'upper'}


made_config = False


def setUpModule():
    global made_config
    ct.setUpModule()
    root = Env.root
    # Adding a task needs the system configuration; a database of its own has none.
    made_config = sql('SELECT count(*) FROM sysconf') == '0'
    if made_config:
        run(ct.CLI, 'conf', 'set', '--when', '00:00-06:00', '--order', '2',
            '--seeding-ratio', '150', '--seeding-interval', '60')
    PASSWORDS.update(MINE)
    with open(f'{root}/passwords', 'a') as f:
        for user, password in MINE.items():
            f.write(f'{user}:{password}\n')
    open(f'{root}/denied', 'w').close()
    with open(f'{root}/acctok', 'w') as f:
        f.write(f'#!/bin/sh\n! grep -qxF -- "$PAM_USER" "{root}/denied"\n')
    os.chmod(f'{root}/acctok', 0o755)
    with open(f'{root}/etc/pam.d/torvale-test', 'w') as f:
        f.write(f'auth required pam_exec.so quiet expose_authtok {root}/checkpw\n'
                f'account required pam_exec.so quiet {root}/acctok\n')
    for user in MINE:
        run('useradd', '--badname', '-M', '-N', user)
        run(ct.CLI, 'user', 'share', 'set', user, 'downloads')
    run('usermod', '-a', '-G', 'administrators', DEMOTED)
    # A lock is seen as a "!" put before a password: this one needs one to lose.
    run('usermod', '-p', '$6$tvx$notahash', LOCKED)


def tearDownModule():
    if made_config:
        sql('TRUNCATE sysconf')
    for user in MINE:
        subprocess.run(['userdel', user], capture_output=True)
    sql(f"DELETE FROM user_setting WHERE username ILIKE 'tvx%{S}'")
    sql(f"DELETE FROM download_queue WHERE username ILIKE 'tvx%{S}'")
    ct.tearDownModule()


def ends_within(res, seconds):
    """Whether the streamed answer `res` ends (closed, or its last chunk) in `seconds`."""
    deadline, tail, fd = time.time() + seconds, b'', res.fp.fileno()
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.time()))
        if not ready:
            break
        try:
            data = os.read(fd, 65536)
        except ConnectionError:
            return True
        tail = (tail + data)[-16:]
        if not data or tail.endswith(b'\r\n0\r\n\r\n'):
            return True
    return False


def fresh_console(*extra):
    """A console of its own: a throttle with nothing counted yet."""
    return Console(Env.root, *extra)


class Guess(Client):
    """A client that logs in as a browser on another site would, or from another address."""

    def __init__(self, console, source='127.0.0.1', forwarded=None):
        super().__init__(console)
        self.source, self.forwarded = source, forwarded

    def post_login(self, user, password, content_type='application/json', headers=None):
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10,
                                          source_address=(self.source, 0))
        h = {'Host': self.host, 'Content-Type': content_type}
        if self.forwarded:
            h['X-Forwarded-For'] = self.forwarded
        h.update(headers or {})
        body = '{"user": "%s", "password": "%s"}' % (user, password)
        conn.request('POST', '/api/login', body=body, headers=h)
        res = conn.getresponse()
        res.read()
        conn.close()
        return res.status


class LoginThrottleTest(unittest.TestCase):
    def test_parallel_guesses_are_counted_before_any_is_answered(self):
        console = fresh_console()
        try:
            statuses, start = [], threading.Barrier(20)

            def guess():
                start.wait()
                try:
                    statuses.append(Guess(console).post_login(BOB, 'wrong'))
                except ConnectionError:
                    pass  # the server's accept queue is not what is tested here

            threads = [threading.Thread(target=guess) for _ in range(20)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # One guess is let through per wait (1 s after the first failure); the others
            # are refused before PAM is asked.
            self.assertGreaterEqual(len(statuses), 10, statuses)
            self.assertLessEqual(statuses.count(401), 2, statuses)
            self.assertEqual(statuses.count(401) + statuses.count(429), len(statuses), statuses)
        finally:
            console.close()

    def test_cross_site_requests_lock_nobody_out(self):
        console = fresh_console()
        try:
            evil = {'Origin': 'http://evil.example', 'Sec-Fetch-Site': 'cross-site'}
            for _ in range(10):
                status = Guess(console).post_login(BOB, 'wrong', 'text/plain', evil)
                self.assertEqual(status, 403)
            # A JSON login from another site is refused as well, and not counted.
            self.assertEqual(Guess(console).post_login(BOB, 'wrong', headers=evil), 403)
            self.assertEqual(Client(console).login(BOB)[0], 200)
            self.assertEqual(Client(console).login(ALICE)[0], 200)
        finally:
            console.close()

    def test_locked_account_logs_in_from_a_network_that_has_not_failed(self):
        console = fresh_console('--trusted-proxy', '127.0.0.1')
        try:
            attacker = Guess(console, forwarded='203.0.113.5, 192.0.2.10')
            self.assertEqual(attacker.post_login(BOB, 'wrong'), 401)
            self.assertEqual(attacker.post_login(BOB, 'wrong'), 429)
            # The same /24 is the same network; what the client put before the proxy's
            # entry is not believed.
            self.assertEqual(Guess(console, forwarded='192.0.2.99').post_login(
                BOB, PASSWORDS[BOB]), 429)
            self.assertEqual(Guess(console, forwarded='192.0.2.10, 198.51.100.7').post_login(
                BOB, PASSWORDS[BOB]), 200)
            # X-Forwarded-For from an untrusted peer is ignored: 127.0.0.2 is loopback.
            sneaky = Guess(console, source='127.0.0.2', forwarded='198.51.100.8')
            self.assertEqual(sneaky.post_login(ALICE, 'wrong'), 401)
            self.assertEqual(Guess(console, source='127.0.0.3').post_login(ALICE, 'wrong'), 429)
        finally:
            console.close()

    def test_every_loopback_address_is_one_network(self):
        console = fresh_console()
        try:
            statuses = [Guess(console, source=f'127.0.0.{i}').post_login(f'nobody{i}', 'x')
                        for i in range(2, 12)]
            # A few failures are free for a network; then it waits, whichever 127/8
            # address the guesses come from.
            self.assertEqual(statuses[:5], [401] * 5)
            self.assertIn(429, statuses[5:])
        finally:
            console.close()


class SessionTest(unittest.TestCase):
    def client(self, user, console=None):
        c = Client(console or Env.console)
        status, body, _ = c.login(user)
        self.assertEqual(status, 200, (user, body))
        return c

    def test_revoked_and_demoted_accounts_lose_their_sessions(self):
        clients = {u: self.client(u) for u in (GONE, LOCKED, EXPIRED, DENIED, DEMOTED, ALICE)}
        for user, c in clients.items():
            self.assertEqual(c.call('GET', '/api/tasks')[0], 200, user)
        stream = http.client.HTTPConnection('127.0.0.1', Env.console.port, timeout=10)
        stream.request('GET', '/api/stream', headers={'Cookie': clients[LOCKED].cookie})
        events = stream.getresponse()
        self.assertEqual(events.status, 200)
        run('userdel', GONE)
        run('usermod', '-L', LOCKED)
        run('usermod', '-e', '1', EXPIRED)
        run('gpasswd', '-d', DEMOTED, 'administrators')
        with open(f'{Env.root}/denied', 'w') as f:
            f.write(DENIED + '\n')
        try:
            time.sleep(1.5)
            for user in (GONE, LOCKED, EXPIRED, DENIED, DEMOTED):
                status, body, _ = clients[user].call('GET', '/api/tasks')
                self.assertEqual(status, 401, user)
            self.assertEqual(clients[ALICE].call('GET', '/api/tasks')[0], 200)
            self.assertTrue(ends_within(events, 5), 'the stream outlived its session')
            # The demoted account may log in again, without the administrators' view.
            status, body, _ = Client(Env.console).login(DEMOTED)
            self.assertEqual((status, body['admin']), (200, False))
            # (A lock itself is PAM's to refuse at login: this service's password check
            # does not read the shadow file.)
            for user in (EXPIRED, DENIED):
                self.assertEqual(Client(Env.console).login(user)[0], 401, user)
        finally:
            stream.close()
            run('usermod', '-U', '-e', '', LOCKED)
            run('usermod', '-e', '', EXPIRED)
            open(f'{Env.root}/denied', 'w').close()
            run('usermod', '-a', '-G', 'administrators', DEMOTED)
            subprocess.run(['useradd', '--badname', '-M', '-N', GONE], capture_output=True)

    def test_stream_ends_at_logout(self):
        alice = self.client(ALICE)
        conn = http.client.HTTPConnection('127.0.0.1', Env.console.port, timeout=10)
        conn.request('GET', '/api/stream', headers={'Cookie': alice.cookie})
        res = conn.getresponse()
        self.assertEqual(alice.call('POST', '/api/logout')[0], 200)
        try:
            self.assertTrue(ends_within(res, 5), 'the stream outlived its session')
        finally:
            conn.close()

    def test_exactly_one_session_cookie(self):
        alice, bob = self.client(ALICE), self.client(BOB)
        both = Client(Env.console)
        for cookie in (f'{alice.cookie}; {bob.cookie}', f'{bob.cookie}; {alice.cookie}'):
            both.cookie = cookie
            self.assertEqual(both.call('GET', '/api/session')[0], 401, cookie)
        both.cookie = f'theme=dark; {alice.cookie}'
        self.assertEqual(both.call('GET', '/api/session')[1]['user'], ALICE)

    def test_cookie_over_tls_has_the_host_prefix(self):
        console = fresh_console('--secure-cookie')
        try:
            c = Client(console)
            status, _, res = c.login(ALICE)
            self.assertEqual(status, 200)
            cookie = res.getheader('Set-Cookie')
            self.assertTrue(cookie.startswith('__Host-tv_session='), cookie)
            self.assertIn('; Secure', cookie)
            self.assertEqual(c.call('GET', '/api/session')[0], 200)
            c.cookie = c.cookie.replace('__Host-', '')
            self.assertEqual(c.call('GET', '/api/session')[0], 401)
        finally:
            console.close()

    def test_at_most_twenty_sessions_per_account(self):
        console = fresh_console()
        try:
            bob = self.client(BOB, console)
            first = self.client(ALICE, console)
            later = [self.client(ALICE, console) for _ in range(20)]
            self.assertEqual(first.call('GET', '/api/session')[0], 401)
            self.assertEqual(later[0].call('GET', '/api/session')[0], 200)
            self.assertEqual(later[-1].call('GET', '/api/session')[0], 200)
            self.assertEqual(bob.call('GET', '/api/session')[0], 200, "another account's")
        finally:
            console.close()

    def test_state_changes_only_from_the_consoles_own_origin(self):
        alice = self.client(ALICE)
        for headers in ({'Origin': 'http://evil.example'}, {'Sec-Fetch-Site': 'same-site'},
                        {'Sec-Fetch-Site': 'cross-site'}):
            status, body, _ = alice.call('POST', '/api/tasks', {'url': 'http://h/x'}, headers)
            self.assertEqual(status, 403, headers)
            self.assertIn('another site', body['error'])
        own = {'Origin': f'http://127.0.0.1:{Env.console.port}', 'Sec-Fetch-Site': 'same-origin'}
        status, body, _ = alice.call('POST', '/api/tasks', {'url': 'http://h/own'}, own)
        self.assertEqual(status, 201, body)
        self.assertEqual(alice.call('DELETE', f"/api/tasks/{body['id']}", headers=own)[0], 200)


class IdentityTest(unittest.TestCase):
    def test_names_differing_in_case_are_two_users(self):
        lower, upper = Client(Env.console), Client(Env.console)
        self.assertEqual(lower.login(LOWER)[1]['user'], LOWER)
        self.assertEqual(upper.login(UPPER)[1]['user'], UPPER)
        conn = http.client.HTTPConnection('127.0.0.1', Env.console.port, timeout=10)
        conn.request('GET', '/api/stream', headers={'Cookie': lower.cookie})
        res = conn.getresponse()
        time.sleep(0.5)
        status, body, _ = upper.call('POST', '/api/tasks', {'url': 'http://example.com/u.iso'})
        self.assertEqual(status, 201, body)
        task = body['id']
        own = lower.call('POST', '/api/tasks', {'url': 'http://example.com/l.iso'})[1]['id']
        # The live stream: the user's own event arrives, the other account's does not.
        streamed, deadline = [], time.time() + 10
        while time.time() < deadline and own not in streamed:
            line = res.fp.readline().decode(errors='replace')
            if line.startswith('data: ') and '"task_id"' in line:
                streamed.append(json.loads(line[len('data: '):])['task_id'])
        conn.close()
        self.assertIn(own, streamed)
        self.assertNotIn(task, streamed)
        self.assertEqual(lower.call('DELETE', f'/api/tasks/{own}')[0], 200)
        self.assertNotIn(task, [t['id'] for t in lower.call('GET', '/api/tasks')[1]['tasks']])
        for method, path in (('GET', f'/api/tasks/{task}'), ('POST', f'/api/tasks/{task}/pause'),
                             ('DELETE', f'/api/tasks/{task}')):
            self.assertEqual(lower.call(method, path)[0], 404, path)
        self.assertFalse([e for e in lower.call('GET', '/api/events')[1]['events']
                          if e['task_id'] == task])
        self.assertEqual(upper.call('GET', f'/api/tasks/{task}')[0], 200)
        self.assertIn(task, [t['id'] for t in upper.call('GET', '/api/tasks')[1]['tasks']])
        self.assertEqual(upper.call('DELETE', f'/api/tasks/{task}')[0], 200)

    def test_disabled_user_cannot_pause_or_delete(self):
        bob = Client(Env.console)
        self.assertEqual(bob.login(BOB)[0], 200)
        status, body, _ = bob.call('POST', '/api/tasks', {'url': 'http://example.com/d.iso'})
        self.assertEqual(status, 201, body)
        task = body['id']
        run(ct.CLI, 'user', 'disable', BOB)
        try:
            for method, path in (('POST', f'/api/tasks/{task}/pause'),
                                 ('DELETE', f'/api/tasks/{task}')):
                status, body, _ = bob.call(method, path)
                self.assertEqual((status, body['error']), (403, 'your account is disabled'), path)
            self.assertEqual(sql(f'SELECT status FROM download_queue WHERE task_id={task}'), '1')
        finally:
            run(ct.CLI, 'user', 'enable', BOB)
        self.assertEqual(bob.call('DELETE', f'/api/tasks/{task}')[0], 200)


class UploadTest(unittest.TestCase):
    def test_only_bencoded_torrents_with_info_are_taken(self):
        alice = Client(Env.console)
        self.assertEqual(alice.login(ALICE)[0], 200)
        count = f"SELECT count(*) FROM download_queue WHERE username='{ALICE}'"
        before = sql(count)
        for data, reason in ((b'<html>not a torrent</html>', 'not a bencoded dictionary'),
                             (b'd4:infoi1ee', 'no "info" dictionary'),
                             (b'd4:infod4:name1:x', 'not bencoded'),
                             (b'd4:infodee trailing', 'bytes after its end')):
            status, body, _ = alice.call('POST', '/api/tasks', {
                'torrent': base64.b64encode(data).decode(), 'name': 'x.torrent'})
            self.assertEqual(status, 400, data)
            self.assertIn(reason, body['error'])
        self.assertEqual(sql(count), before)
        status, body, _ = alice.call('POST', '/api/tasks', {
            'torrent': base64.b64encode(b'd4:infod4:name1:xee').decode(), 'name': 'two\nlines'})
        self.assertEqual(status, 201, body)
        self.assertEqual(sql(f"SELECT filename FROM download_queue WHERE task_id={body['id']}"),
                         'upload.torrent')
        self.assertEqual(alice.call('DELETE', f"/api/tasks/{body['id']}")[0], 200)


class CrossSitePage(http.server.BaseHTTPRequestHandler):
    """Another site's page that logs the visitor's browser in as the attacker."""
    target = ''

    def do_GET(self):
        page = ('<!doctype html><form method="post" enctype="text/plain" action="%s">'
                '<input type="hidden" name=\'{"user":"%s","password":"%s","x":"\' value=\'"}\'>'
                '</form><script>document.forms[0].submit()</script>'
                % (self.target, BOB, PASSWORDS[BOB])).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *args):
        pass


class CrossSiteLoginTest(ct.BrowserTest):
    test_log_in_add_watch_progress_pause = None  # the console's own test, not repeated here

    def test_text_plain_login_from_another_site_is_refused(self):
        port = Env.console.port
        CrossSitePage.target = f'http://127.0.0.1:{port}/api/login'
        site = http.server.ThreadingHTTPServer(('127.0.0.1', 0), CrossSitePage)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        try:
            # "localhost" is another site than "127.0.0.1" for the browser.
            self.s('POST', '/url', {'url': f'http://localhost:{site.server_address[1]}/'})
            self.wait_for('the form sent', lambda: '/api/login' in self.s('GET', '/url'))
            answer = self.s('GET', '/source')
            self.assertIn('application/json', answer)  # the refusal's reason
            self.assertNotIn('csrf', answer)
            self.s('POST', '/url', {'url': f'http://127.0.0.1:{port}/api/session'})
            self.assertIn('log in first', self.s('GET', '/source'))
        finally:
            site.shutdown()
            site.server_close()


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
