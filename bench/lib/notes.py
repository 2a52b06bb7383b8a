"""How the figures were measured: the notes under latest.md's tables."""
from cases import IDLE_CONNECTIONS, SCALE_CLIENTS, SCALE_RATE, SCALE_SIZE, SLOW_CLIENTS
from common import KIB, MIB
from peers import MANY_CONNECTIONS

NOTES = [
    "All traffic is on 127.0.0.1; every system writes into its own folder of one temporary "
    "directory, so all of them, dd and the floor included, write to the same file system. Nothing is "
    "fsynced; the dirty pages of earlier runs are synced before each run's clock starts.",
    "Wall time is the client's, from connecting to reading the whole answer (for the 4 KiB case, "
    "the load generator's clock over all requests; for the floor, its own clock over the operations). "
    "MB/s counts the file data only (10^6 bytes).",
    "Server CPU is user + system time of the server's processes during the run (brimly-host; "
    "nginx master and workers; nginx and the PHP-FPM pool; dd or floor_bench itself), median of the runs. "
    "Peak RSS is the kernel's high-water mark (VmHWM, reset before each run), summed over those processes, "
    "the largest of the runs. Peak anon RSS is RssAnon sampled every 5 ms (the kernel keeps no peak of "
    "it): the heap, stacks and buffers without the pages of mapped files.",
    "Brimly: brimly-host with its default options and the extension as a user would leave it "
    "(no virus scan, no mail, no file prefix), release build. A run counts when the answer is the "
    "302 to the Ok URL.",
    "nginx PUT: `dav_methods PUT` into the folder, 4 workers. For the form it gets the same 100 files "
    "as 100 PUTs on one kept-alive connection, without the text fields.",
    "nginx + PHP-FPM: Debian's php.ini with upload_max_filesize and post_max_size 2G, "
    "max_file_uploads 1000; a static pool of 8 workers; upload.php moves every $_FILES entry "
    "under its client name and refuses overwrites.",
    "Both nginx peers run twice side by side: with nginx's default client_body_buffer_size "
    "(16k on this platform) and with it raised as operators raise it for uploads, so that a request's "
    "body stays in memory: 128k where one request's file fits in it (the 4 KiB uploads), 1m for "
    "the larger bodies. That \"tuned\" buffer is fixed by the case, never by which run was faster; "
    "the row's title says which, and the targets are taken against it.",
    "Rounds: each round measures every system of a case once, back to back, every other round in "
    "the reverse order. A ratio of two systems is taken round by round; the targets give the median "
    "of those ratios and, in brackets, the lowest and the highest round. Brimly's own speed in a case "
    "counts as not worse than the committed run's while its median is at most the larger spread of "
    "the two runs' rounds (the band's width over the median, at least 3%) below the committed median.",
    "dd: `dd bs=1M` of the same bytes; for the form and the 4 KiB case one stream of all the "
    "files' bytes.",
    "The floor: bench/micro/floor_bench (Google Benchmark), run as one more system in every round on "
    "the same file system. It does for one upload of the case only the system calls the design needs: "
    "the host's receive from a loopback socket and, for a body above 64 KiB, its unlinked temporary "
    "file (written as it arrives, a MiB a read); the INI file's open, read and close; the spool file: "
    "that temporary file linked under the spool's name, or for a body in memory its create and one "
    "write; its reopen and read in 1 MiB blocks; each file part's target create and copy from the spool in the kernel (copy_file_range); "
    "the counter written in place and a log line appended for each part; the 302 answer; the spool's "
    "delete. Its time is the sum of those calls alone (timed one by one) up to the answer, which is "
    "what one upload's client waits for (the extension deletes its spool after it has answered); for "
    "the 4 KiB case, whose uploads wait for each other, the spool's delete counts too. The floor table "
    "gives each call's share. Its files stay until the case ends, as the servers' do.",
    "The 4 KiB case: 8 client threads (bench/lib/loadgen.c) share one request counter; each body "
    "carries a unique file name, and the file's first 64 bytes carry that name. The floor does the "
    "same number of uploads one after another. The same uploads from 1, 2, 4 and 16 clients are "
    "cases of their own, with Brimly and the two nginx peers.",
    "The mounts case: one brimly-host with the library mounted 1, 2 and 4 times, a TargetDir each, "
    "the 8 client threads spread over the mounts. Beside them in the same rounds, the machine itself: "
    "bench/lib/cpuload.c runs as many units of CPU work as the case has requests (each about as long as "
    "one 4 KiB upload's work on its worker) on one thread and on two sharing a counter, so that the "
    "mounts' ratio can be read against how this machine runs two busy threads at once.",
    f"Slow clients: {SLOW_CLIENTS} threads start together, each sending a form with one 16 MiB file "
    "at a steady 2 MiB/s (16 KiB every 7.8 ms); a send the server holds up moves the schedule on, so "
    "no client ever catches up by sending faster. Wall time is from the start until the last answer; "
    "every stored file is checked. nginx + PHP-FPM with its default body buffer is the peer: a "
    "client-bound transfer does not depend on it. 3 runs (1 in quick mode), no warm-up.",
    f"Idle connections: {IDLE_CONNECTIONS:,} sockets connect and send nothing, 40 from each of "
    "250 loopback addresses (127.1.x.y), as many clients would hold them; after they are all "
    "open and one second has passed, the server's RSS (VmRSS summed over its processes) is taken and "
    "compared with the figure just before they connected. Then one of them closes and a 1 MiB upload "
    "is made and checked while the rest stay open; the count of those the server had not closed is "
    f"given when measured and after the upload. The reference is nginx PUT with worker_connections "
    f"{MANY_CONNECTIONS} (its default 256 would refuse most of them); the run raises its open-file "
    "limit, which the servers inherit. 2 runs (1 in quick mode), the largest growth counts.",
    f"Scale-out on GlusterFS (root only): a replicated GlusterFS volume (two bricks, replica 2, glusterd "
    "in a network namespace of the run's own) on the same disk, mounted twice through FUSE, as two "
    f"machines would mount it. {SCALE_CLIENTS} paced clients start together, each sending a form with one "
    f"{SCALE_SIZE // KIB} KiB file at a steady {SCALE_RATE // MIB} MiB/s ({SCALE_CLIENTS * SCALE_RATE // MIB} "
    "MiB/s offered in all, more uploads a second than one host stores on this volume), through HAProxy 2.6 (`balance leastconn`, "
    "`option httpchk GET /healthz`) to: one brimly-host (its TargetDir on the first mount); two hosts "
    "whose TargetDir is one shared directory, each through its own mount; two hosts with a directory "
    "each. Every host's prefix and log are on the local disk, its options and INI file as the Brimly "
    "row's. Wall time is from the start until the last answer; every file is checked in the hosts' "
    "directories, and nothing else may lie there (no spool or temporary file). The ratios are one "
    "host's wall time over each two-host layout's. Server CPU and RSS count the hosts and HAProxy, not "
    "GlusterFS. 3 runs (1 in quick mode), no warm-up.",
]
