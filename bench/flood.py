#!/usr/bin/env python3
# A service's output for the bottom-bar benchmark: `rate` lines a second (default 2,000) of
# about 120 characters in 16, 256 and RGB colours, with links, paths and numbers.
import sys, time

rate = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
batch = max(1, rate // 20)
n = 0
start = time.monotonic()
while True:
    out = []
    for _ in range(batch):
        n += 1
        c16 = 31 + n % 7
        c256 = n % 256
        out.append(
            f"\x1b[{c16}m[{n:07d}]\x1b[0m \x1b[38;5;{c256}mCompiled\x1b[0m src/mod_{n % 97}/file.rs:{n % 400}:5 "
            f"in {n % 900}ms \x1b[38;2;{n % 256};{(n * 7) % 256};{(n * 13) % 256}mrgb\x1b[0m "
            f"see https://x.test/build/{n} \x1b[1;31merror\x1b[22m count {n % 1000} done\x1b[0m\n"
        )
    sys.stdout.write("".join(out))
    sys.stdout.flush()
    time.sleep(max(0.0, start + n / rate - time.monotonic()))
