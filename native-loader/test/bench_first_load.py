"""Benchmark, not a test: the first Platform.sizeof(0) of a fresh JVM, through the jar (its
folder already extracted, and a fresh one) and with the same library on java.library.path,
against a baseline that no change of the loader moves: System.load of the same file alone, in
a fresh JVM whose class path holds no class of ours. Then the whole process, from its start to
its exit, of a fresh JVM whose first act is the call, through the jar against java.library.path.
Prints the medians and their ratios to the baselines, measured in the same run.

usage: bench_first_load.py JAVA JAR CLASSES LIBRARY_DIR [RUNS]
JAR carries LIBRARY_DIR's libvoskar.so as its linux-x86-64 entry; CLASSES holds FirstLoad.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

# Each aim is a ratio to System.load alone: no slower than the loader of 1f8e541, as this
# benchmark measured it in four runs on a 15-core machine (System.load 0.26 to 0.29 ms; on
# java.library.path 4.3x to 4.6x, warm 15.4x to 16.9x, cold 20.8x to 22.1x), with the
# run-to-run spread of a fresh JVM's first milliseconds on top.
AIMS = {"plain": 5.0, "warm": 17.5, "cold": 23.0}
# The whole process through the jar, against the whole process with the library on the path.
WHOLE_AIM = 1.05


def child(java, classpath, library_path, home, *args):
    return [java, "--enable-native-access=ALL-UNNAMED", f"-Duser.home={home}",
            f"-Djava.library.path={library_path}", "-cp", classpath, "com.kelvra.natives.FirstLoad",
            *args]


def timed(command):
    """What the child printed, in ms, and the whole process's time, in ms."""
    start = time.perf_counter()
    run = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    whole = (time.perf_counter() - start) * 1e3
    if run.returncode != 0 or not run.stdout.strip().isdigit():
        raise SystemExit(f"bench_first_load: the child JVM failed: {run.stdout}{run.stderr}")
    return int(run.stdout) / 1e6, whole


def main():
    java, jar, classes, library_dir = sys.argv[1:5]
    if not os.path.isabs(library_dir):
        raise SystemExit("bench_first_load: LIBRARY_DIR must be absolute, as java.library.path's"
                         " folders must be for the loader")
    # A fresh JVM's first milliseconds vary by a fifth from run to run: many runs steady the medians.
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 41
    library = os.path.join(library_dir, "libvoskar.so")
    cases = ("system", "plain", "warm", "cold")
    calls = {case: [] for case in cases}
    wholes = {case: [] for case in cases}
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-") as folder:
        empty = os.path.join(folder, "empty")
        warm_home = os.path.join(folder, "warm")
        os.makedirs(empty)
        on_path = f"{jar}:{classes}"
        timed(child(java, on_path, empty, warm_home))  # extracts once
        for i in range(runs):
            # Interleaved, so that the machine's drift touches every case alike.
            commands = {
                "system": child(java, classes, empty, os.path.join(folder, "system"),
                                "--system-load", library),
                "plain": child(java, on_path, library_dir, os.path.join(folder, "plain")),
                "warm": child(java, on_path, empty, warm_home),
                "cold": child(java, on_path, empty, os.path.join(folder, f"cold-{i}")),
            }
            for case in cases:
                call, whole = timed(commands[case])
                calls[case].append(call)
                wholes[case].append(whole)
    base = statistics.median(calls["system"])
    size = os.path.getsize(library)
    print(f"first native call in a fresh JVM, median of {runs}, of a {size:,}-byte library:")
    print(f"  System.load alone       {base:7.2f} ms  (baseline)")
    for case, label in (("plain", "on java.library.path"), ("warm", "jar, folder extracted"),
                        ("cold", "jar, fresh folder")):
        median = statistics.median(calls[case])
        ratio = median / base
        verdict = "within" if ratio <= AIMS[case] else "OVER"
        print(f"  {label:22}  {median:7.2f} ms  {ratio:5.2f}x  ({verdict} the aim of {AIMS[case]}x)")
    plain, warm = statistics.median(wholes["plain"]), statistics.median(wholes["warm"])
    ratio = warm / plain
    verdict = "within" if ratio <= WHOLE_AIM else "OVER"
    print("the whole process, start to exit, of a fresh JVM whose first act is the call:")
    print(f"  on java.library.path    {plain:7.1f} ms  (baseline)")
    print(f"  jar, folder extracted   {warm:7.1f} ms  {ratio:5.2f}x  ({verdict} the aim of {WHOLE_AIM}x)")


if __name__ == "__main__":
    main()
