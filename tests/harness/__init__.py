"""What the end-to-end tests and the benchmark share: an HTTP client over
loopback that reads answers as they come (client), multipart/form-data
bodies (multipart), the host prefix's layout (prefix), starting and stopping
brimly-host (host) and a process's memory figures (procinfo).

tests/e2e/hostlib.py is the tests' view of it; bench/lib imports it by
putting tests/ on sys.path.
"""
