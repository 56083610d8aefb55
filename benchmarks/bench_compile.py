"""Parse alone against a whole compilation, on generated programs of about 1,000, 10,000 and
100,000 lines.

For each size it prints the best time of `openqasm3.parse` and of `Compiler.compile` over a few
runs, their ratio, and the peak memory of each above what the process held before the first run.
Each measurement runs in a child process of its own, so that the peak of one does not hide the
other; every child warms the parser and the compiler up on a small program first.

    python benchmarks/bench_compile.py [--sizes 1000 10000] [--runs 3] [--no-collector]
    python benchmarks/bench_compile.py --profile 10000

The compiler pauses the host's cyclic garbage collector during a compilation, while the parse
alone runs with it, and the collector's full collections scan the whole tree that the parser
builds. With --no-collector both measurements run with the collector disabled, which shows what
the passes add to the parse on their own.

With --profile N it instead runs the steps of the three passes one after the other over a program
of N lines and prints the time of each, as a fraction of the parse alone, and the part of it that
the host's cyclic garbage collector took.
"""
import argparse
import gc
import json
import resource
import subprocess
import sys
import time

from generated import program

SIZES = (1_000, 10_000, 100_000)
WARM_UP_LINES = 200


def rigsheet():
    """Four qubits with a drive and a readout element each; every operation emits one statement
    through the SDK and a measurement declares its result."""
    from stravo import vexa

    from orvane.configurations.rigsheet import Rigsheet

    def rz(theta, qubit):
        vexa.align("rz")

    def sx(qubit):
        vexa.align("sx")

    def x(qubit):
        vexa.align("x")

    def cx(control, target):
        vexa.align("cx")

    def measure(qubit):
        return vexa.declare(bool)

    return Rigsheet(
        {
            "rz(theta) q;": rz,
            "sx q;": sx,
            "x q;": x,
            "cx a, b;": cx,
            "measure q;": measure,
        },
        {index: (f"q{index}.xy", f"q{index}.ro") for index in range(4)},
    )


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def pending_collection():
    """Allocates one container, which runs the collection that the measured call left pending.

    A compilation pauses the collector, so the collection of what it allocated (the parser's
    cyclic garbage among it) runs at the next container allocation after the pause ends: in a
    real program at once, after the call. It counts for the call that left it."""
    return []


def measure_in_child(kind, lines, runs, collector):
    """Runs inside the child: the best time of `runs` runs and the peak memory above the baseline."""
    from openqasm3 import parse

    from orvane.compiler import Compiler

    compiler = Compiler(rigsheet())
    action = parse if kind == "parse" else compiler.compile
    action(program(WARM_UP_LINES))
    source = program(lines)
    gc.collect()
    baseline = peak_kib()
    best = float("inf")
    for _ in range(runs):
        if not collector:
            gc.disable()
        start = time.perf_counter()
        action(source)
        pending_collection()
        best = min(best, time.perf_counter() - start)
        gc.enable()
        gc.collect()
    return {"seconds": best, "peak_kib": peak_kib() - baseline, "lines": len(source.splitlines())}


def measure(kind, lines, runs, collector):
    child = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(lines), str(runs), "on" if collector else "off"],
        stdout=subprocess.PIPE, text=True, check=True,
    )
    return json.loads(child.stdout.strip().splitlines()[-1])


def compare(sizes, runs, collector):
    print(f"{'lines':>8} {'parse s':>9} {'compile s':>10} {'ratio':>6} "
          f"{'parse MiB':>10} {'compile MiB':>12} {'compile us/line':>16}")
    for lines in sizes:
        parsed = measure("parse", lines, runs, collector)
        compiled = measure("compile", lines, runs, collector)
        print(
            f"{parsed['lines']:>8} {parsed['seconds']:>9.3f} {compiled['seconds']:>10.3f} "
            f"{compiled['seconds'] / parsed['seconds']:>6.3f} {parsed['peak_kib'] / 1024:>10.1f} "
            f"{compiled['peak_kib'] / 1024:>12.1f} {compiled['seconds'] / parsed['lines'] * 1e6:>16.1f}",
            flush=True,
        )


class CollectorClock:
    """The time that the cyclic garbage collector spends, summed until `reset`."""

    def __init__(self):
        self.seconds = 0.0
        self._started = 0.0
        gc.callbacks.append(self._on_collection)

    def _on_collection(self, phase, info):
        if phase == "start":
            self._started = time.perf_counter()
        else:
            self.seconds += time.perf_counter() - self._started

    def reset(self):
        seconds, self.seconds = self.seconds, 0.0
        return seconds


def profile_steps(lines):
    """The time of every step, run one after the other as the compiler runs them."""
    from openqasm3 import parse

    from orvane.compiler import Compiler
    from orvane.configurations.runcharter import Runcharter
    from orvane.passes.code_generation import Vexa1GenerationPass
    from orvane.passes.stagework import Validation
    from orvane.programs import TextualProgram

    compiler = Compiler(rigsheet())
    compiler.compile(program(WARM_UP_LINES))
    source = program(lines)
    collector = CollectorClock()
    start = time.perf_counter()
    parse(source)
    parse_seconds = time.perf_counter() - start
    print(f"parse alone: {parse_seconds:.3f} s, of which collector {collector.reset():.3f} s")
    print(f"  {'pass':20s} {'step':26s} {'seconds':>8s} {'of parse':>8s} {'collector':>9s}")
    runcharter = Runcharter()
    passes = [*compiler._build_passes(runcharter), Vexa1GenerationPass(compiler._rigsheet, runcharter, None)]
    current = TextualProgram(source)
    for each_pass in passes:
        for step in each_pass.steps:
            collector.reset()
            start = time.perf_counter()
            result = step(current)
            seconds = time.perf_counter() - start
            if not isinstance(step, Validation):
                current = result
            print(f"  {each_pass.name:20s} {step.name:26s} {seconds:8.3f} {seconds / parse_seconds:8.1%} "
                  f"{collector.reset():9.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-collector", action="store_true")
    parser.add_argument("--profile", type=int, metavar="LINES")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        kind, lines, runs, collector = options.child
        print(json.dumps(measure_in_child(kind, int(lines), int(runs), collector == "on")))
    elif options.profile:
        profile_steps(options.profile)
    else:
        compare(options.sizes, options.runs, not options.no_collector)


if __name__ == "__main__":
    main()
