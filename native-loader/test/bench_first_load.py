"""Benchmark, not a test: the first Platform.sizeof(0) of a fresh JVM, through the jar (its
folder already extracted, and a fresh one) against the same library on java.library.path.
Prints the medians and their ratios to the plain load, measured in the same run.

usage: bench_first_load.py JAVA JAR CLASSES LIBRARY_DIR [RUNS]
JAR carries LIBRARY_DIR's libvoskar.so as its linux-x86-64 entry; CLASSES holds FirstLoad.
"""

import os
import statistics
import subprocess
import sys
import tempfile

# Aims: a warm first load at most twice a plain one, a cold one at most three times.
AIMS = {"warm": 2.0, "cold": 3.0}


def first_call(java, jar, classes, library_path, home):
    run = subprocess.run([java, "--enable-native-access=ALL-UNNAMED", f"-Duser.home={home}",
                          f"-Djava.library.path={library_path}", "-cp", f"{jar}:{classes}",
                          "com.kelvra.natives.FirstLoad"],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if run.returncode != 0 or not run.stdout.strip().isdigit():
        raise SystemExit(f"bench_first_load: the child JVM failed: {run.stdout}{run.stderr}")
    return int(run.stdout) / 1e6


def main():
    java, jar, classes, library_dir = sys.argv[1:5]
    # A fresh JVM's first milliseconds vary by a fifth from run to run: many runs steady the medians.
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 41
    times = {"plain": [], "warm": [], "cold": []}
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-") as folder:
        empty = os.path.join(folder, "empty")
        warm_home = os.path.join(folder, "warm")
        os.makedirs(empty)
        first_call(java, jar, classes, empty, warm_home)  # extracts once
        for i in range(runs):
            # Interleaved, so that the machine's drift touches every case alike.
            times["plain"].append(first_call(java, jar, classes, library_dir, os.path.join(folder, "plain")))
            times["warm"].append(first_call(java, jar, classes, empty, warm_home))
            times["cold"].append(first_call(java, jar, classes, empty, os.path.join(folder, f"cold-{i}")))
    plain = statistics.median(times["plain"])
    size = os.path.getsize(os.path.join(library_dir, "libvoskar.so"))
    print(f"first Platform.sizeof(0) in a fresh JVM, median of {runs}, of a {size:,}-byte library:")
    print(f"  on java.library.path   {plain:7.2f} ms  (baseline)")
    for case, label in (("warm", "jar, folder extracted"), ("cold", "jar, fresh folder")):
        median = statistics.median(times[case])
        ratio = median / plain
        verdict = "within" if ratio <= AIMS[case] else "OVER"
        print(f"  {label:22} {median:7.2f} ms  {ratio:4.2f}x  ({verdict} the aim of {AIMS[case]:.0f}x)")


if __name__ == "__main__":
    main()
