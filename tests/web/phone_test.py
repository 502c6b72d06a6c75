#!/usr/bin/env python3
"""The console's feeds, filters, history, settings and rules routes, and the page at
phone width in headless Chromium.

Usage: phone_test.py TORVALE_CLI ARTEFACT_DIR. Needs what console_test.py needs (root,
the test cluster's PG* variables, chromium, chromedriver); it uses that file's accounts,
PAM service and console. The feeds come from a server of the test's own on 127.0.0.1.
"""
import base64
import http.server
import json
import os
import shutil
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

import console_test
from console_test import ALICE, ARTEFACTS, BOB, CLI, PASSWORDS, ROOT, Client, Env, free_port, sql

FEED = '''<?xml version="1.0"?><rss version="2.0"><channel><title>Loop feed</title>
<item><title>Show S01E01 720p</title><link>http://example.com/show1.torrent</link><guid>g1</guid></item>
<item><title>Show S01E02 1080p</title><link>http://example.com/show2.torrent</link><guid>g2</guid></item>
<item><title>Other &lt;script&gt;alert(1)&lt;/script&gt; 100%_off</title><link>http://example.com/o.torrent</link><guid>g3</guid></item>
</channel></rss>'''


class FeedServer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = FEED.encode() if self.path.startswith('/feed') else b'<html>no feed here</html>'
        self.send_response(200)
        self.send_header('Content-Type', 'application/rss+xml' if self.path.startswith('/feed') else 'text/html')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Feeds:
    server = None
    port = 0
    made_conf = False


def setUpModule():
    console_test.setUpModule()
    Feeds.port = free_port()
    Feeds.server = http.server.ThreadingHTTPServer(('127.0.0.1', Feeds.port), FeedServer)
    threading.Thread(target=Feeds.server.serve_forever, daemon=True).start()
    os.makedirs(f'{Env.root}/tmp', exist_ok=True)  # the feeds' downloads go there
    etc = f'{Env.root}/var/packages/Torvale/etc'
    os.makedirs(etc, exist_ok=True)
    with open(f'{etc}/settings.conf', 'w') as f:
        f.write(f'download_fetch_allow_hosts="127.0.0.1:{Feeds.port}"\n')
    sql('TRUNCATE rss_feed, rss_item, rss_filter RESTART IDENTITY')
    # A filter's tasks need the system configuration (the order of the queue).
    Feeds.made_conf = sql('SELECT count(*) FROM sysconf') == '0'
    if Feeds.made_conf:
        console_test.run(CLI, 'conf', 'set', '--order', '0')


def tearDownModule():
    if Feeds.server:
        Feeds.server.shutdown()
    sql(f"DELETE FROM rss_feed WHERE username LIKE 'tvw%{console_test.SUFFIX}'")
    sql(f"DELETE FROM rss_history WHERE username LIKE 'tvw%{console_test.SUFFIX}'")
    if Feeds.made_conf:
        sql('TRUNCATE sysconf')
    console_test.tearDownModule()


def client(test, user):
    c = Client(Env.console)
    test.assertEqual(c.login(user)[0], 200)
    return c


def subscribe(test, c, path='/feed.xml', **extra):
    status, body, _ = c.call('POST', '/api/feeds', {'url': f'http://127.0.0.1:{Feeds.port}{path}', **extra})
    test.assertEqual(status, 201, body)
    return body


class FeedRoutesTest(unittest.TestCase):
    def test_subscribe_filter_decide_and_forget(self):
        alice = client(self, ALICE)
        feed = subscribe(self, alice, '/feed.xml?all', download_all=True)
        self.assertEqual((feed['title'], feed['items'], feed['last_outcome']), ('Loop feed', 3, 'ok'))
        status, body, _ = alice.call('GET', f"/api/feeds/{feed['id']}/items")
        outcomes = sorted((i['outcome'], bool(i['reason'])) for i in body['items'])
        self.assertEqual(outcomes, [('queued', True)] * 3)
        self.assertEqual(sql(f"SELECT count(*) FROM download_queue WHERE username='{ALICE}'"), '3')
        # Addresses the fetch path refuses, and an answer that is no feed: a readable
        # line each, and no subscription left behind.
        before = sql('SELECT count(*) FROM rss_feed')
        for url, status_wanted, words in (
                ('ftp://127.0.0.1/feed', 400, 'http:// or https://'),
                ('http:///nohost', 400, 'http:// or https://'),
                (f'http://127.0.0.2:{Feeds.port}/feed.xml', 422, 'could not be fetched'),
                (f'http://127.0.0.1:{Feeds.port}/page.html', 422, 'not with a feed')):
            status, body, _ = alice.call('POST', '/api/feeds', {'url': url})
            self.assertEqual(status, status_wanted, (url, body))
            self.assertIn(words, body['error'])
        self.assertEqual(sql('SELECT count(*) FROM rss_feed'), before)
        # Rename; filter texts that are SQL and markup to others come back byte for byte.
        status, body, _ = alice.call('PATCH', f"/api/feeds/{feed['id']}", {'title': 'Mine'})
        self.assertEqual((status, body['title']), (200, 'Mine'))
        odd = 'it\'s "100%"_a\\b<script>'
        status, made, _ = alice.call('POST', f"/api/feeds/{feed['id']}/filters",
                                     {'name': odd, 'match': odd, 'destination': 'downloads/tv', 'enable': False})
        self.assertEqual(status, 201, made)
        self.assertEqual((made['name'], made['match'], made['destination'], made['enable']),
                         (odd, odd, 'downloads/tv', 0))
        status, body, _ = alice.call('PATCH', f"/api/filters/{made['id']}", {'enable': True, 'match': 'S01'})
        self.assertEqual((status, body['enable'], body['match'], body['name']), (200, 1, 'S01', odd))
        for bad in ({'destination': '../etc'}, {'destination': '/etc'}, {'name': ''}, {'match': 'a\nb'},
                    {'enable': 'yes'}, {'match': 'x' * 256}):
            status, body, _ = alice.call('PATCH', f"/api/filters/{made['id']}", bad)
            self.assertEqual(status, 400, bad)
        self.assertEqual(sql(f"SELECT match FROM rss_filter WHERE id={made['id']}"), 'S01')
        # The history: forget one key, then it is gone; a key never taken is a 404.
        status, hist, _ = alice.call('GET', '/api/history')
        self.assertEqual(status, 200)
        keys = [h['key'] for h in hist['items']]
        self.assertTrue(keys, hist)
        bob = client(self, BOB)
        self.assertEqual(bob.call('DELETE', '/api/history/' + urllib.request.quote(keys[0], safe=''))[0], 404)
        self.assertNotIn(keys[0], [h['key'] for h in bob.call('GET', f'/api/history?user={ALICE}')[1]['items']])
        self.assertIn(keys[0], [h['key'] for h in alice.call('GET', '/api/history')[1]['items']])
        status, body, _ = alice.call('DELETE', '/api/history/' + urllib.request.quote(keys[0], safe=''))
        self.assertEqual((status, body['key']), (200, keys[0]), body)
        self.assertNotIn(keys[0], [h['key'] for h in alice.call('GET', '/api/history')[1]['items']])
        self.assertEqual(alice.call('DELETE', '/api/history/url:http://nowhere.test/x')[0], 404)
        # Removing the feed takes its filters and items along.
        status, _, _ = alice.call('DELETE', f"/api/feeds/{feed['id']}")
        self.assertEqual(status, 200)
        self.assertEqual(sql(f"SELECT count(*) FROM rss_filter WHERE feed_id={feed['id']}"), '0')
        self.assertEqual(sql(f"SELECT count(*) FROM rss_item WHERE feed_id={feed['id']}"), '0')
        sql(f"DELETE FROM download_queue WHERE username='{ALICE}'")

    def test_another_users_things_and_missing_tokens_are_refused(self):
        alice, bob = client(self, ALICE), client(self, BOB)
        feed = subscribe(self, alice)
        fid = feed['id']
        status, flt, _ = alice.call('POST', f'/api/feeds/{fid}/filters', {'name': 'a', 'match': 'Show'})
        self.assertEqual(status, 201, flt)
        self.assertEqual(flt['destination'], 'downloads')  # the user's default share
        key_count = sql(f"SELECT count(*) FROM rss_history WHERE username='{ALICE}'")
        snapshot = lambda: sql(f'SELECT title FROM rss_feed WHERE id={fid}') + sql(
            f"SELECT name || match || enable FROM rss_filter WHERE id={flt['id']}")
        before = snapshot()
        for method, path, body in (('PATCH', f'/api/feeds/{fid}', {'title': 'x'}),
                                   ('DELETE', f'/api/feeds/{fid}', None),
                                   ('GET', f'/api/feeds/{fid}/filters', None),
                                   ('POST', f'/api/feeds/{fid}/filters', {'name': 'b'}),
                                   ('GET', f'/api/feeds/{fid}/preview?match=S', None),
                                   ('PATCH', f"/api/filters/{flt['id']}", {'enable': False}),
                                   ('DELETE', f"/api/filters/{flt['id']}", None),
                                   ('PATCH', '/api/feeds/99999999999999999999', {'title': 'x'}),
                                   ('DELETE', '/api/filters/4294967297', None)):
            status, answer, _ = bob.call(method, path, body)
            self.assertEqual(status, 404, (method, path, answer))
            self.assertIn('error', answer)
        self.assertNotIn(fid, [f['id'] for f in bob.call('GET', '/api/feeds')[1]['feeds']])
        self.assertEqual(bob.call('GET', f'/api/settings?user={ALICE}')[1]['user'], BOB)
        status, answer, _ = bob.call('PATCH', f'/api/settings?user={ALICE}', {'share': 'bobs'})
        self.assertEqual((status, answer['user']), (200, BOB))
        self.assertEqual(sql(f"SELECT share_folder FROM user_setting WHERE username='{ALICE}'"), 'downloads')
        bob.call('PATCH', '/api/settings', {'share': 'downloads'})
        # Without the session's token nothing changes, on any of the new routes.
        token, alice.csrf = alice.csrf, ''
        for method, path, body in (('POST', '/api/feeds', {'url': f'http://127.0.0.1:{Feeds.port}/feed.xml?2'}),
                                   ('PATCH', f'/api/feeds/{fid}', {'title': 'x'}),
                                   ('DELETE', f'/api/feeds/{fid}', None),
                                   ('POST', f'/api/feeds/{fid}/filters', {'name': 'b'}),
                                   ('PATCH', f"/api/filters/{flt['id']}", {'enable': False}),
                                   ('DELETE', f"/api/filters/{flt['id']}", None),
                                   ('DELETE', '/api/history/url:x', None),
                                   ('PATCH', '/api/settings', {'share': 'other'}),
                                   ('PATCH', '/api/rules', {'max_per_user': 1})):
            status, answer, _ = alice.call(method, path, body)
            self.assertEqual(status, 403, (method, path))
            self.assertIn('X-CSRF-Token', answer['error'])
        alice.csrf = token
        self.assertEqual(snapshot(), before)
        self.assertEqual(sql(f"SELECT count(*) FROM rss_history WHERE username='{ALICE}'"), key_count)
        # Bodies that are no object, nest too deep, hold NUL, or are too large.
        for raw in ('[1]', '"x"', '{"title": "a\\u0000b"}', '{"a":' + '[' * 100 + ']' * 100 + '}', '{'):
            status, answer, _ = alice.call('PATCH', f'/api/feeds/{fid}', raw=raw)
            self.assertEqual(status, 400, raw)
            self.assertIn('error', answer)
        status, answer, _ = alice.call('PATCH', '/api/settings', raw='{"share": "' + 'a' * (9 << 20) + '"}')
        self.assertEqual(status, 413)
        self.assertEqual(snapshot(), before)
        self.assertEqual(alice.call('DELETE', f'/api/feeds/{fid}')[0], 200)

    def test_settings_and_rules(self):
        alice, root = client(self, ALICE), client(self, ROOT)
        status, mine, _ = alice.call('GET', '/api/settings')
        self.assertEqual((status, mine['user'], mine['share']), (200, ALICE, 'downloads'))
        status, body, _ = alice.call('PATCH', '/api/settings', {'share': 'video'})
        self.assertEqual((status, body['share']), (200, 'video'))
        for bad in ({'share': '../x'}, {'share': ''}, {'watch': {'enabled': True, 'folder': '/nonexistent/x'}},
                    {'watch': {'enabled': True}}, {'watch': 'on'}):
            status, body, _ = alice.call('PATCH', '/api/settings', bad)
            self.assertEqual(status, 400, (bad, body))
        self.assertEqual(sql(f"SELECT share_folder FROM user_setting WHERE username='{ALICE}'"), 'video')
        alice.call('PATCH', '/api/settings', {'share': 'downloads'})
        # Rules: administrators only, on every call; checked before anything is stored.
        for method, body in (('GET', None), ('PATCH', {'max_per_user': 1})):
            status, answer, _ = alice.call(method, '/api/rules', body)
            self.assertEqual(status, 403, method)
        limits = root.call('GET', '/api/rules')[1]
        status, body, _ = root.call('PATCH', '/api/rules', {'max_per_user': 2, 'max_per_host': 3,
                                                            'free_space_margin': 5, 'rate_limit_kib': 640,
                                                            'weights': {BOB: 7}})
        self.assertEqual((status, body['max_per_user'], body['free_space_margin']), (200, 2, 5), body)
        self.assertEqual((body['rate_limit_kib'], body['max_active']), (640, limits['max_active']))
        self.assertEqual(sql(f"SELECT weight FROM user_setting WHERE username='{BOB}'"), '7')
        for bad in ({'free_space_margin': 101}, {'max_per_user': -1}, {'max_per_host': 'x'},
                    {'max_per_user': 9, 'weights': {'tvwnobody': 2}}, {'weights': {BOB: 0}},
                    {'rate_limit_kib': -5}, {'max_active': 1.5}):
            status, answer, _ = root.call('PATCH', '/api/rules', bad)
            self.assertEqual(status, 400, bad)
        self.assertEqual(root.call('GET', '/api/rules')[1]['max_per_user'], 2)
        self.assertEqual(root.call('GET', '/api/rules')[1]['rate_limit_kib'], 640)
        self.assertEqual(root.call('GET', f'/api/settings?user={BOB}')[1]['weight'], 7)
        root.call('PATCH', '/api/rules', {'max_per_user': 0, 'max_per_host': 0, 'free_space_margin': 0,
                                          'rate_limit_kib': limits['rate_limit_kib']})


def add_tasks(user, count):
    sql(f"INSERT INTO download_queue (username, url, filename, created_time, status, total_size, "
        f"current_size, current_rate, pid) SELECT '{user}', 'http://example.com/f' || i, "
        f"'file ' || lpad(i::text, 4, '0') || CASE WHEN i = 7 THEN ' 100%_x' ELSE '' END, i, "
        f"CASE WHEN i % 10 = 0 THEN 3 WHEN i % 10 = 1 THEN 101 ELSE 1 END, 1000, i % 1000, 0, -1 "
        f"FROM generate_series(1, {count}) i")


class QueueTest(unittest.TestCase):
    def test_pages_sorts_filters_and_reasons(self):
        sql(f"DELETE FROM download_queue WHERE username IN ('{ALICE}', '{BOB}')")
        add_tasks(ALICE, 2000)
        add_tasks(BOB, 5)
        alice = client(self, ALICE)
        try:
            status, page, _ = alice.call('GET', '/api/tasks?limit=50')
            self.assertEqual((status, len(page['tasks']), page['more']), (200, 50, True))
            self.assertEqual({t['user'] for t in page['tasks']}, {ALICE})
            last = alice.call('GET', '/api/tasks?limit=50&offset=1950')[1]
            self.assertEqual((len(last['tasks']), last['more']), (50, False))
            names = [t['filename'] for t in alice.call('GET', '/api/tasks?sort=filename&order=asc&limit=3')[1]['tasks']]
            self.assertEqual(names, ['file 0001', 'file 0002', 'file 0003'])
            paused = alice.call('GET', '/api/tasks?state=paused&limit=500')[1]['tasks']
            self.assertEqual((len(paused), {t['status'] for t in paused}), (200, {3}))
            # '%' and '_' in the search are literal: only the one name holding them.
            found = alice.call('GET', '/api/tasks?q=' + urllib.request.quote('100%_'))[1]['tasks']
            self.assertEqual([t['filename'] for t in found], ['file 0007 100%_x'])
            self.assertEqual(alice.call('GET', '/api/tasks?q=it%27s')[1]['tasks'], [])
            for bad in ('sort=pid;drop', 'state=gone', 'limit=501', 'q=a%0Ab'):
                self.assertEqual(alice.call('GET', '/api/tasks?' + bad)[0], 400, bad)
            # Why a task does not move, in its row.
            failed = sql(f"SELECT task_id FROM download_queue WHERE username='{ALICE}' AND status=101 ORDER BY task_id LIMIT 1")
            waiting = sql(f"SELECT task_id FROM download_queue WHERE username='{ALICE}' AND status=1 ORDER BY task_id LIMIT 1")
            sql(f"INSERT INTO download_task_note VALUES ({failed}, 'failed', '', 'the server answered 404'), "
                f"({waiting}, '', 'waiting: quota', '')")
            rows = {t['id']: t for t in alice.call('GET', '/api/tasks?limit=500&sort=task_id&order=asc')[1]['tasks']}
            self.assertEqual(rows[int(failed)]['why'], 'the server answered 404')
            self.assertEqual(rows[int(waiting)]['why'], 'waiting: quota')
            self.assertEqual(rows[int(waiting) + 1]['why'], '')
        finally:
            sql(f"DELETE FROM download_queue WHERE username IN ('{ALICE}', '{BOB}')")


class PhoneTest(console_test.BrowserTest):
    """The page at 360 px in one Chromium session: layout, targets, the paged queue, a
    feed's preview."""

    test_log_in_add_watch_progress_pause = None  # console_test.py runs that one

    def metrics(self, width, height, mobile):
        self.s('POST', '/goog/cdp/execute', {'cmd': 'Emulation.setDeviceMetricsOverride', 'params': {
            'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': mobile}})

    def js(self, script):
        return self.s('POST', '/execute/sync', {'script': script, 'args': []})

    def test_phone_layout_paged_queue_and_preview(self):
        sql(f"DELETE FROM download_queue WHERE username='{ALICE}'")
        sql(f"DELETE FROM rss_history WHERE username='{ALICE}'")
        add_tasks(ALICE, 2000)
        alice = client(self, ALICE)
        feed = subscribe(self, alice, '/feed.xml?phone')
        try:
            self.metrics(360, 800, True)
            self.s('POST', '/url', {'url': f'http://127.0.0.1:{Env.console.port}/'})
            self.wait_for('the login form', lambda: self.find('#user'))
            for css, value in (('#user', ALICE), ('#password', PASSWORDS[ALICE])):
                self.s('POST', f'/element/{self.find(css)}/value', {'text': value})
            self.s('POST', f"/element/{self.find('#login button')}/click")
            self.wait_for('the queue', lambda: self.js("return document.querySelectorAll('#tasks li').length") == 50)
            width = self.js('return window.innerWidth')
            self.assertLessEqual(width, 360)
            self.assertEqual(self.js('return document.documentElement.scrollWidth - document.documentElement.clientWidth'), 0)
            small = self.js('''return [...document.querySelectorAll('button, select, input, nav a')]
                .filter((e) => e.offsetParent !== null && e.type !== 'hidden')
                .map((e) => [e.id || e.textContent, e.getBoundingClientRect()])
                .filter(([, r]) => r.height < 44 || r.width < 44).map(([n]) => n)''')
            self.assertEqual(small, [])
            self.assertEqual(self.js("return [...document.querySelectorAll('header, nav, main')].length"), 3)
            first = self.text('#tasks li:first-child .name')
            self.s('POST', f"/element/{self.find('#tasks-next')}/click")
            self.wait_for('the next page', lambda: self.text('#tasks li:first-child .name') != first)
            self.assertEqual(self.text('#tasks-page'), '51–100')
            # A feed's preview as the filter is written; markup in an item stays text.
            self.js(f"document.querySelector('#feeds li button').click()")
            self.wait_for('the feed', lambda: 'Loop feed' in self.text('#feed-title'))
            self.s('POST', f"/element/{self.find('#filter-match')}/value", {'text': 'S01'})
            self.wait_for('the preview', lambda: '2 of 3' in self.text('#preview-count'))
            self.assertEqual(self.js("return document.querySelectorAll('script').length"), 1)
            self.assertIn('<script>', self.js("return document.querySelector('#items').textContent"))
            os.makedirs(ARTEFACTS, exist_ok=True)
            with open(os.path.join(ARTEFACTS, 'console-phone.png'), 'wb') as f:
                f.write(base64.b64decode(self.s('GET', '/screenshot')))
            # The same page on a desk.
            self.metrics(1280, 800, False)
            self.wait_for('the wide layout', lambda: self.js('return window.innerWidth') == 1280)
            self.assertEqual(self.js('return document.documentElement.scrollWidth - document.documentElement.clientWidth'), 0)
            self.js('window.scrollTo(0, 0)')
            with open(os.path.join(ARTEFACTS, 'console-desktop.png'), 'wb') as f:
                f.write(base64.b64decode(self.s('GET', '/screenshot')))
        finally:
            alice.call('DELETE', f"/api/feeds/{feed['id']}")
            sql(f"DELETE FROM download_queue WHERE username='{ALICE}'")


if __name__ == '__main__':
    unittest.main(argv=console_test.sys.argv[:1] + console_test.sys.argv[3:], verbosity=2)
