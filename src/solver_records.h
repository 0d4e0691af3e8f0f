// The records through which the conic program reaches the solver. With the
// SCS library they are its own; in a build without it (see ./configure) the
// problem builders still fill the data and cone records, so those are
// declared here with the solver's field names and types (32-bit ints,
// doubles), and the other records stay opaque.
#ifndef QUORVEL_SOLVER_RECORDS_H
#define QUORVEL_SOLVER_RECORDS_H

#ifdef QUORVEL_HAVE_SCS
#include "scs.h"
#else
typedef int scs_int;
typedef double scs_float;

typedef struct {
  scs_float *x;  // values, nnz
  scs_int *i;    // row of each value, nnz
  scs_int *p;    // column starts, n + 1
  scs_int m;
  scs_int n;
} ScsMatrix;

typedef struct {
  scs_int m;
  scs_int n;
  ScsMatrix *A;
  ScsMatrix *P;
  scs_float *b;
  scs_float *c;
} ScsData;

typedef struct {
  scs_int z;
  scs_int l;
  scs_int *q;
  scs_int qsize;
  scs_int *d;
  scs_int dsize;
} ScsCone;

typedef struct QuorvelNoSolverSettings ScsSettings;
typedef struct QuorvelNoSolverSolution ScsSolution;
typedef struct QuorvelNoSolverInfo ScsInfo;
typedef struct QuorvelNoSolverWork ScsWork;
#endif

#endif
