OPENQASM 3.0;

// A Ramsey-style sweep on an entangled pair: the phase of the second pulse
// steps through a full turn, and the number of excited outcomes is counted.

input int[32] shots;
output bit[2] outcome;
output int[32] excited;

const int[32] steps = 4;

// Rotation about an axis in the XY plane, from native gates.
gate r(theta, phi) a {
    rz(-phi) a;
    rx(theta) a;
    rz(phi) a;
}

gate h a {
    rz(pi / 2) a;
    sx a;
    rz(pi / 2) a;
}

gate cnot c, t {
    h t;
    cz c, t;
    h t;
}

qubit[2] q;
int[32] k;
float[64] phase;

excited = 0;
for int step in [0:steps - 1] {
    k = step;
    phase = step * (2 * pi / steps);
    for int shot in [1:shots] {
        reset q[0];
        reset q[1];
        r(pi / 2, 0) q[0];
        cnot q[0], q[1];
        r(pi / 2, phase) q[0];
        outcome[0] = measure q[0];
        outcome[1] = measure q[1];
        if (outcome[0] | outcome[1]) {
            excited += 1;
        }
    }
}

// The spectator qubit on physical qubit 2 gets a pulse chosen by the last step.
switch (k) {
    case 0, 2 {
        x $2;
    }
    case 1 {
        sx $2;
    }
    default {
        delay[100ns] $2;
    }
}
