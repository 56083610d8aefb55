"""Time of one tree walk, natively and with openqasm3's Python walk.

Parses generated programs of about 1,000 and 10,000 lines and prints, for each
size, the parse time and the time of one walk with the same handlers over the
Python base class and over the native walk, each as a fraction of the parse.

    python benchmarks/bench_walk.py
"""
import time

from openqasm3 import parse
from openqasm3.visitor import QASMTransformer

from generated import program
from orvane.passes.parsing.sitelinker import CoresitesTransformer


class PythonWalk(QASMTransformer):
    """The same handlers over openqasm3's own generic walk."""

    def visit_Identifier(self, node):
        return CoresitesTransformer.visit_Identifier(self, node)

    def visit_SwitchStatement(self, node):
        return self.generic_visit(node)


def best_of(runs, action):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    print(f"{'lines':>7} {'parse s':>9} {'python walk':>12} {'native walk':>12} {'speed-up':>9}")
    for lines in (1_000, 10_000):
        source = program(lines)
        parse_time = best_of(3, lambda: parse(source))
        tree = parse(source)
        python_time = best_of(15, lambda: PythonWalk().visit(tree))
        native_time = best_of(15, lambda: CoresitesTransformer().visit(tree))
        print(
            f"{len(source.splitlines()):>7} {parse_time:>9.3f} {python_time / parse_time:>11.2%} "
            f"{native_time / parse_time:>11.2%} {python_time / native_time:>8.1f}x"
        )


if __name__ == "__main__":
    main()
