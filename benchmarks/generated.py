"""Generated OpenQASM 3 programs of a requested size, for the benchmarks."""

HEADER = """OPENQASM 3.0;
gate rot(theta, phi) a { rz(theta) a; sx a; rz(phi) a; }
gate pair(theta) a, b { rot(theta, theta / 2) a; cx a, b; }
input int[32] rounds;
output int[32] total;
qubit[4] q;
bit[4] c;
int[32] i = 0;
float[64] phase = 0.125;
"""

# One block of statements; `{n}` makes every block's names and values distinct.
BLOCK = """pair(phase * {n}) q[0], q[1];
rot(pi / 4, phase + {n}) q[2];
c[0] = measure q[0];
c[1] = measure q[1];
total = total + {n} * 2;
if (c[0]) {{ x q[3]; total += 1; }} else {{ total = total - 1; }}
for int k{n} in [0:3] {{ rz(phase * k{n}) q[3]; }}
while (i < {n} % 7) {{ i += 1; }}
"""


def program(lines):
    """A program of about `lines` lines."""
    block_lines = BLOCK.count("\n")
    blocks = max(1, (lines - HEADER.count("\n")) // block_lines)
    return HEADER + "".join(BLOCK.format(n=n) for n in range(blocks))
