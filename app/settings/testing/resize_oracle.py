"""The grant a resize converts to, in Python's unbounded integers.

Reads lines "now end allowance minimum maximum new" (whole numbers; end may
be "-" for a grant without an end) and writes, per line, the new allowance
and end ("-" for none) of the converted grant. The arithmetic is written out
from the rule itself, so the C++ code's 128-bit products and range checks
are checked against numbers that never overflow.
"""
import sys

GB = 10**9
DAY = 86400
U64 = 2**64 - 1

for line in sys.stdin:
    now, end, allowance, minimum, maximum, new = line.split()
    allowance, minimum, maximum, new = int(allowance), int(minimum), int(maximum), int(new)
    kept = f"{allowance} {end}"
    if end == "-" or new % GB != 0 or new == allowance or not (minimum <= new <= maximum) or new == 0:
        print(kept)
        continue
    start = max(int(now), 0)
    left = max(int(end) - start, 0)
    seconds = left * allowance // new
    if seconds > U64 or seconds < DAY or start + seconds // DAY * DAY > U64:
        print(kept)
        continue
    print(f"{new} {start + seconds // DAY * DAY}")
