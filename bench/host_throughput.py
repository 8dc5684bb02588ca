#!/usr/bin/python3
"""Photos per second of the command-line host, from file to printed line.

    bench/host_throughput.py [--host BIN] [--peer BIN] [--models DIR] [--photos FOLDER]
                             [--copies K] [--repeat R] [--threads N ...]

Runs the host once on one photo and once on the folder's photos listed K times, and takes the
difference, so that starting the process and loading the models are left out. Medians of R runs.
With --peer (another build of the host, e.g. an older one), both are measured in the same run,
alternately, and the table gives the ratio.
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def wall_time(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1):
        sys.exit(f"host_throughput: {command[0]} ended with status {done.returncode}")
    return elapsed, done.stdout.count(b"\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default=str(ROOT / "build/bin/lorvane_read"))
    parser.add_argument("--peer", help="a second host to measure in the same run")
    parser.add_argument("--models", default=str(ROOT / "models"))
    parser.add_argument("--photos", default=str(ROOT.parent / "shared/testdata/labels"))
    parser.add_argument("--copies", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, nargs="*", default=[None, 1],
                        help="thread counts to measure (default: the host's default and 1)")
    args = parser.parse_args()

    photos = sorted(str(p) for p in pathlib.Path(args.photos).iterdir()
                    if p.suffix.lower() in (".jpg", ".jpeg", ".png"))
    if not photos:
        sys.exit(f"host_throughput: no photos in {args.photos}")
    batch = photos * args.copies
    hosts = [args.host] + ([args.peer] if args.peer else [])

    print(f"{len(batch)} photos ({len(photos)} files x {args.copies}), median of {args.repeat}\n")
    print("| host | threads | ms per photo | photos per second |" +
          (" ratio to peer |" if args.peer else ""))
    print("|---|---|---|---|" + ("---|" if args.peer else ""))
    for threads in args.threads:
        option = [] if threads is None else ["--threads", str(threads)]
        per_photo = {host: [] for host in hosts}
        for _ in range(args.repeat):
            for host in hosts:  # alternately, so both see the same machine load
                base = [host, "--models", args.models] + option
                one, _ = wall_time(base + photos[:1])
                many, lines = wall_time(base + batch)
                if lines != len(batch):
                    sys.exit(f"host_throughput: {host} printed {lines} lines for {len(batch)}")
                per_photo[host].append((many - one) / (len(batch) - 1))
        medians = {host: statistics.median(times) for host, times in per_photo.items()}
        for host in hosts:
            row = (f"| {host} | {'default' if threads is None else threads} | "
                   f"{1000 * medians[host]:.1f} | {1 / medians[host]:.2f} |")
            if args.peer:
                row += f" {medians[args.peer] / medians[host]:.2f} |"
            print(row)


if __name__ == "__main__":
    main()
