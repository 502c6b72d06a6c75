#!/usr/bin/env python3
"""What one client may cost the console: a real `torvale web` on loopback, attacked.

Usage: server_test.py TORVALE_CLI ARTEFACT_DIR, as console_test.py (whose scratch root,
PAM service and test users it shares): root, the test cluster's PG* variables.
"""
import http.client
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_test as base  # noqa: E402
from console_test import ALICE, BOB, CLI, Client, Env, sql  # noqa: E402


def setUpModule():
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()


def rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    """Whether the console runs under AddressSanitizer, whose quarantine keeps freed memory."""
    with open(f'/proc/{pid}/maps') as f:
        return 'libasan' in f.read()


def raw(port, data, timeout=5):
    """Sends `data` on a new connection and reads the answer's status line ('' if none)."""
    s = socket.create_connection(('127.0.0.1', port), timeout=timeout)
    try:
        s.sendall(data)
        return read_status(s)
    finally:
        s.close()


def read_status(s):
    got = b''
    try:
        while b'\r\n' not in got:
            part = s.recv(4096)
            if not part:
                break
            got += part
    except (socket.timeout, ConnectionError):
        pass
    return got.split(b'\r\n')[0].decode(errors='replace')


def head(port, method, path, *lines, host=None):
    text = f'{method} {path} HTTP/1.1\r\nHost: {host or f"127.0.0.1:{port}"}\r\n'
    return (text + ''.join(line + '\r\n' for line in lines) + '\r\n').encode()


class ServerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.console = base.Console(Env.root)

    @classmethod
    def tearDownClass(cls):
        cls.console.close()

    def login(self, user=ALICE):
        c = Client(self.console)
        self.assertEqual(c.login(user)[0], 200)
        return c

    def test_slow_heads_do_not_stop_a_login(self):
        port = self.console.port
        slow = []
        try:
            for _ in range(256):
                s = socket.create_connection(('127.0.0.1', port), timeout=5)
                s.sendall(b'GET / HTTP/1.1\r\n')
                slow.append(s)
            started = time.time()
            # One byte a second each: never a whole head.
            for _ in range(3):
                for s in slow:
                    try:
                        s.sendall(b'X')
                    except OSError:
                        pass
                time.sleep(1)
                status = Client(self.console).login(BOB)[0]
                self.assertEqual(status, 200)
            # The deadline is for the whole head, not per byte: they are gone by now.
            time.sleep(max(0, started + 11 - time.time()))
            for s in slow[:8]:
                s.settimeout(2)
                self.assertEqual(s.recv(100), b'')
        finally:
            for s in slow:
                s.close()

    def test_endless_headers_are_refused_early(self):
        port = self.console.port
        before = rss_kib(self.console.proc.pid)
        s = socket.create_connection(('127.0.0.1', port), timeout=10)
        status = ''
        try:
            s.sendall(head(port, 'GET', '/')[:-2])
            line = b'X-Filler: 0123456789\r\n' * 10000
            try:
                for _ in range(400):  # 4 million lines if nobody stops it
                    s.sendall(line)
            except OSError:
                pass
            status = read_status(s)
        finally:
            s.close()
        self.assertIn(' 431', status)
        bound = (256 if sanitized(self.console.proc.pid) else 16) << 10
        self.assertLess(rss_kib(self.console.proc.pid) - before, bound)
        # 101 short lines are too many as well.
        self.assertIn(' 431', raw(port, head(port, 'GET', '/', *[f'X-{i}: y' for i in range(101)])))
        self.assertIn(' 200', raw(port, head(port, 'GET', '/', *[f'X-{i}: y' for i in range(90)])))

    def test_ranges_are_not_answered_in_pieces(self):
        conn = http.client.HTTPConnection('127.0.0.1', self.console.port, timeout=10)
        conn.request('GET', '/app.js')
        whole = conn.getresponse().read()
        conn.request('GET', '/app.js', headers={'Range': 'bytes=0-' + ',0-' * 2000})
        res = conn.getresponse()
        body = res.read()
        conn.close()
        self.assertIn(res.status, (200, 206))
        self.assertNotIn('multipart', res.getheader('Content-Type'))
        self.assertLessEqual(len(body), len(whole))

    def test_bodies_are_judged_before_they_are_read(self):
        port = self.console.port
        # No session: refused at once, the body neither awaited nor read.
        self.assertIn(' 401', raw(port, head(port, 'POST', '/api/tasks',
                                             'Transfer-Encoding: chunked',
                                             'Content-Type: application/json')))
        self.assertIn(' 401', raw(port, head(port, 'POST', '/api/tasks',
                                             'Content-Length: 209715200')))
        alice = self.login()
        before = sql(f"SELECT count(*) FROM download_queue WHERE username='{ALICE}'")
        auth = (f'Cookie: {alice.cookie}', f'X-CSRF-Token: {alice.csrf}')
        self.assertIn(' 413', raw(port, head(port, 'POST', '/api/tasks', *auth,
                                             'Content-Length: 209715200')))
        # A chunked upload past the cap ends at the cap.
        s = socket.create_connection(('127.0.0.1', port), timeout=10)
        try:
            s.sendall(head(port, 'POST', '/api/tasks', *auth, 'Transfer-Encoding: chunked'))
            piece = b'{"torrent": "' + b'A' * (1 << 20)
            try:
                for i in range(12):
                    data = piece if i == 0 else b'A' * len(piece)
                    s.sendall(b'%x\r\n%s\r\n' % (len(data), data))
            except OSError:
                pass
            self.assertIn(' 413', read_status(s))
        finally:
            s.close()
        self.assertEqual(sql(f"SELECT count(*) FROM download_queue WHERE username='{ALICE}'"),
                         before)

    def test_one_users_streams_are_bounded_and_end_with_the_session(self):
        alice = self.login()
        port = self.console.port
        streams, refused = [], 0
        try:
            for _ in range(256):
                s = socket.create_connection(('127.0.0.1', port), timeout=5)
                s.sendall(head(port, 'GET', '/api/stream', f'Cookie: {alice.cookie}'))
                status = read_status(s)
                if ' 200' in status:
                    streams.append(s)
                else:
                    self.assertIn(' 429', status)
                    refused += 1
                    s.close()
            self.assertEqual((len(streams), refused), (4, 252))
            # Another user is answered beside them, HEAD holds nothing.
            bob = self.login(BOB)
            self.assertEqual(bob.call('GET', '/api/tasks')[0], 200)
            for _ in range(8):
                status, _, res = bob.call('HEAD', '/api/stream')
                self.assertEqual((status, res.getheader('Content-Type')),
                                 (200, 'text/event-stream'))
            self.assertEqual(alice.call('POST', '/api/logout')[0], 200)
            for s in streams:
                s.settimeout(4)
                data = b''
                while True:
                    part = s.recv(4096)
                    if not part:
                        break
                    data += part
                self.assertTrue(data.endswith(b'0\r\n\r\n'), data[-40:])
        finally:
            for s in streams:
                s.close()
        # The places are given back.
        again = self.login()
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=5)
        conn.request('GET', '/api/stream', headers={'Cookie': again.cookie})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def test_preview_is_bounded_and_paged(self):
        feed = sql(f"INSERT INTO rss_feed (url, username, title) VALUES "
                   f"('http://feeds.test/{ALICE}', '{ALICE}', 'big') RETURNING id").split('\n')[0]
        items = ("INSERT INTO rss_item (feed_id, title, url, link, date, size) SELECT {feed}, "
                 "'item ' || i, 'http://feeds.test/f' || i, '', i, 0 "
                 "FROM generate_series({first}, {last}) i")
        try:
            sql(items.format(feed=feed, first=1, last=2000))
            alice = self.login()
            status, body, _ = alice.call('GET', f'/api/feeds/{feed}/preview?match=item+1')
            self.assertEqual(status, 200, body)
            self.assertEqual((body['total'], body['matched'], len(body['items'])),
                             (2000, sum('item 1' in f'item {i}' for i in range(1, 2001)), 50))
            status, body, _ = alice.call('GET',
                                         f'/api/feeds/{feed}/preview?match=9&limit=200&offset=10')
            self.assertEqual(len(body['items']), 200)
            self.assertEqual(body['items'][0]['title'], 'item 1990')
            self.assertEqual(alice.call('GET', f'/api/feeds/{feed}/preview?limit=201')[0], 400)
            # 200,000 items: a page of them, the counts of all, and nothing decided.
            sql(items.format(feed=feed, first=2001, last=200000))
            stored = ("SELECT count(*) FILTER (WHERE outcome <> '') || ' ' || "
                      f"(SELECT count(*) FROM rss_history) FROM rss_item WHERE feed_id = {feed}")
            before_rows = sql(stored)
            before = rss_kib(self.console.proc.pid)
            status, body, _ = alice.call('GET', f'/api/feeds/{feed}/preview?match=item+1')
            self.assertEqual(status, 200, body)
            self.assertEqual((body['total'], body['matched'], len(body['items'])),
                             (200000, sum('item 1' in f'item {i}' for i in range(1, 200001)), 50))
            self.assertEqual(body['items'][0]['title'], 'item 200000')
            status, body, _ = alice.call(
                'GET', f'/api/feeds/{feed}/preview?match=item+1&offset=199990&limit=200')
            self.assertEqual([i['title'] for i in body['items']],
                             [f'item {i}' for i in range(10, 0, -1)])
            self.assertEqual([i['take'] for i in body['items']], [True] + [False] * 8 + [True])
            self.assertEqual(body['take'], 2)
            self.assertEqual(sql(stored), before_rows)
            bound = (256 if sanitized(self.console.proc.pid) else 16) << 10
            self.assertLess(rss_kib(self.console.proc.pid) - before, bound)
            self.assertEqual(len(alice.call('GET', f'/api/feeds/{feed}/items?limit=500')[1]['items']),
                             500)
            self.assertEqual(alice.call('GET', f'/api/feeds/{feed}/items?limit=501')[0], 400)
        finally:
            sql(f'DELETE FROM rss_item WHERE feed_id = {feed}')
            sql(f'DELETE FROM rss_feed WHERE id = {feed}')

    def test_host_and_methods(self):
        port = self.console.port
        self.assertIn(' 400', raw(port, head(port, 'GET', '/api/session',
                                             f'Host: 127.0.0.1:{port}')))
        alice = self.login()
        for method, path in (('PUT', '/api/tasks'), ('PATCH', '/api/tasks/1'),
                             ('OPTIONS', '/'), ('GET', '/api/login'), ('POST', '/app.js')):
            status, body, _ = alice.call(method, path, raw='{}')
            self.assertEqual(status, 405, (method, path))
            self.assertIn('method', body['error'])


class ListenerTest(unittest.TestCase):
    """The names a console is reached by, on listeners of their own."""

    def start(self, listen, *extra):
        env = dict(os.environ, TORVALE_ROOT=Env.root)
        proc = subprocess.Popen([CLI, 'web', '--listen', listen, '--pam-service', 'torvale-test',
                                 *extra], env=env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(10)))
        return proc, proc.stdout.readline().strip()

    def status(self, address, port, host):
        conn = http.client.HTTPConnection(address, port, timeout=5)
        conn.request('GET', '/api/session', headers={'Host': host})
        status = conn.getresponse().status
        conn.close()
        return status

    def test_ipv6_listener_prints_a_url(self):
        port = base.free_port()
        _, line = self.start(f'[::1]:{port}')
        self.assertEqual(line, f'torvale web: http://[::1]:{port}/')
        self.assertEqual(self.status('::1', port, f'[::1]:{port}'), 401)

    def test_host_without_a_port(self):
        port = base.free_port()
        self.start(f'127.0.0.1:{port}', '--server-name', 'nas.test')
        self.assertEqual(self.status('127.0.0.1', port, 'nas.test'), 401)
        self.assertEqual(self.status('127.0.0.1', port, '127.0.0.1'), 403)
        with socket.socket() as probe:
            try:
                probe.bind(('127.0.0.1', 80))
            except OSError:
                self.skipTest('port 80 is taken')
        self.start('127.0.0.1:80')
        time.sleep(0.3)
        self.assertEqual(self.status('127.0.0.1', 80, '127.0.0.1'), 401)
        self.assertEqual(self.status('127.0.0.1', 80, 'localhost'), 401)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
