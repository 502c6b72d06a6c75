-- The queue of the queue-rules benchmarks (bench_rules.cpp), made in the server.
-- It REPLACES download_queue and user_setting. By hand:
--   psql -U admin -d download -c "SET bench.tasks = 100000" -c "SET bench.pid = $$" \
--        -f bench/bench_rules.sql
--
-- bench.tasks tasks over 1,000 users and 200 hosts, every one to the share "video";
-- 1% of them waiting; 200 downloading with the live pid bench.pid, four each for the
-- first 50 users and on the first 50 hosts (so that a cap of 2 per user and 3 per host
-- holds those back); the rest finished.
TRUNCATE download_queue, user_setting RESTART IDENTITY;

INSERT INTO user_setting (username, uid, share_folder)
SELECT 'user' || lpad(u::text, 4, '0'), 1000 + u, 'video'
FROM generate_series(1, 1000) AS u;

WITH params AS (
    SELECT current_setting('bench.tasks')::int AS tasks,
           current_setting('bench.pid')::int AS pid
), rows AS (
    SELECT i, pid, i <= 200 AS downloading, i > 200 AND i % 100 = 0 AS waiting
    FROM params, generate_series(1, (SELECT tasks FROM params)) AS i
)
INSERT INTO download_queue (username, pid, url, filename, created_time, status, total_size,
                            current_size, destination)
SELECT 'user' || lpad((CASE WHEN downloading THEN (i - 1) / 4 ELSE (i / 100 + 50) % 1000 END + 1)::text,
                      4, '0'),
       CASE WHEN downloading THEN pid ELSE -1 END,
       'http://h' || (CASE WHEN downloading THEN (i - 1) / 4 ELSE (i / 100 + 50 + i / 100000 * 37) % 200 END)
           || '.example/files/file' || i || '.iso',
       'file' || i || '.iso', 1700000000 + i,
       CASE WHEN downloading THEN 2 WHEN waiting THEN 1 ELSE 5 END,
       1048576, 0, 'video/tv'
FROM rows;

VACUUM ANALYZE download_queue;
VACUUM ANALYZE user_setting;
