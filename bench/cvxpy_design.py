"""The reference of bench-constrained.R: one approximate design problem
through cvxpy with the Clarabel interior-point solver.

Usage: python cvxpy_design.py DIR TOL

DIR holds the problem as plain text written by the bench: X.txt (N x p),
Q.txt (p x p), C.txt (p x r, A and I only), lower.txt, upper.txt (N; inf
for none), A.txt / b.txt (equality rows, optional), G.txt / h.txt (the
budget row, optional) and criterion.txt (D, A or I). Writes w.txt (the
weights) and info.txt (status, then the elapsed and the CPU seconds of
problem.solve(), which include cvxpy's compilation).
"""
import os
import sys
import time

import numpy as np
import cvxpy as cp


def load(folder, name, ndmin=1):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    return np.loadtxt(path, ndmin=ndmin)


def main():
    folder, tol = sys.argv[1], float(sys.argv[2])
    with open(os.path.join(folder, "criterion.txt")) as f:
        criterion = f.read().strip()
    X = load(folder, "X.txt", 2)
    Q = load(folder, "Q.txt", 2)
    N, p = X.shape
    lower = load(folder, "lower.txt")
    upper = load(folder, "upper.txt")
    w = cp.Variable(N)
    # M(w) = sum_k w_k x_k x_k' + Q as one affine map of w
    K = np.einsum("ki,kj->ijk", X, X).reshape(p * p, N)
    M = cp.reshape(K @ w, (p, p), order="C") + Q
    M = (M + M.T) / 2
    cons = [cp.sum(w) == 1, w >= lower]
    finite = np.isfinite(upper)
    if finite.any():
        cons.append(w[finite] <= upper[finite])
    A = load(folder, "A.txt", 2)
    if A is not None:
        cons.append(A @ w == load(folder, "b.txt"))
    G = load(folder, "G.txt", 2)
    if G is not None:
        cons.append(G @ w <= load(folder, "h.txt"))
    if criterion == "D":
        objective = cp.Maximize(cp.log_det(M))
    else:
        C = load(folder, "C.txt", 2)
        objective = cp.Minimize(cp.matrix_frac(C, M))
    problem = cp.Problem(objective, cons)
    t0 = time.perf_counter()
    c0 = time.process_time()
    status = "solver error"
    # Clarabel can stop with a numerical error at the tightest tolerance:
    # then the tolerance is loosened tenfold, and the status says so
    for attempt in range(3):
        try:
            problem.solve(solver=cp.CLARABEL, tol_gap_abs=tol, tol_gap_rel=tol,
                          tol_feas=tol, max_iter=500)
            status = problem.status + ("" if attempt == 0 else f" (tol {tol:g})")
            break
        except cp.error.SolverError:
            tol *= 10
    seconds = time.perf_counter() - t0
    cpu = time.process_time() - c0
    weights = w.value if w.value is not None else np.full(N, np.nan)
    np.savetxt(os.path.join(folder, "w.txt"), weights, fmt="%.17g")
    with open(os.path.join(folder, "info.txt"), "w") as f:
        f.write(f"{status}\n{seconds:.6f}\n{cpu:.6f}\n")


if __name__ == "__main__":
    main()
