// The records through which the conic program reaches the solver. With the
// SCS library they are its own; in a build without it (see ./configure) the
// problem builders still fill the data and cone records, so those are
// declared here with the solver's field names and types (32-bit ints,
// doubles), and the other records stay opaque.
#ifndef QUORVEL_SOLVER_RECORDS_H
#define QUORVEL_SOLVER_RECORDS_H

#ifdef QUORVEL_HAVE_SCS
#include <stddef.h>

#include "scs.h"
#include "scs-config.h"  // the records' layout as ./configure saw the library build them

// The package is compiled with the defines the library was built with; if
// a header ever declared the records differently, these stop the build
// instead of letting the package write past a record.
static_assert(sizeof(scs_int) == 4 && sizeof(scs_float) == 8,
              "SCS must use 32-bit ints and doubles");
static_assert(sizeof(scs_int) == QUORVEL_SCS_LAYOUT_INT &&
                  sizeof(scs_float) == QUORVEL_SCS_LAYOUT_FLOAT,
              "SCS number types differ from the library build");
static_assert(sizeof(ScsCone) == QUORVEL_SCS_LAYOUT_CONE &&
                  offsetof(ScsCone, d) == QUORVEL_SCS_LAYOUT_CONE_D &&
                  offsetof(ScsCone, dsize) == QUORVEL_SCS_LAYOUT_CONE_DSIZE,
              "ScsCone differs from the library build (USE_SPECTRAL_CONES?)");
static_assert(sizeof(ScsSettings) == QUORVEL_SCS_LAYOUT_SETTINGS &&
                  offsetof(ScsSettings, adaptive_diag_scale) ==
                      QUORVEL_SCS_LAYOUT_SETTINGS_ADAPTIVE_DIAG_SCALE,
              "ScsSettings differs from the library build");
static_assert(sizeof(ScsInfo) == QUORVEL_SCS_LAYOUT_INFO &&
                  sizeof(ScsData) == QUORVEL_SCS_LAYOUT_DATA &&
                  sizeof(ScsSolution) == QUORVEL_SCS_LAYOUT_SOLUTION,
              "SCS records differ from the library build");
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
