"""What the end-to-end tests and the benchmark share: an HTTP client over
loopback that reads answers as they come and makes the bytes of ordinary
requests (client), waiting by bounded polls (wait), free ports (ports),
stopping a process by its id (processes), multipart/form-data bodies
(multipart), the host prefix's layout (prefix), starting and stopping
brimly-host (host) and a process's memory figures (procinfo). The tests and
the benchmark define none of these themselves.

tests/e2e/hostlib.py is the tests' view of it; bench/lib imports it by
putting tests/ on sys.path.
"""
