// Thin wrappers over the BLAS and LAPACK routines that R links, so that the
// hidden character-length arguments (FCONE) are written in one place only.
// Leading dimensions must be at least 1 even for empty matrices: use lead().
#ifndef QUORVEL_LAPACK_H
#define QUORVEL_LAPACK_H

#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif
#include <Rconfig.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

namespace la {

// Returns rows when positive and 1 otherwise, so lead(0) is 1 and lead(5) is 5, because BLAS and
// LAPACK reject a leading dimension below 1.
static inline int lead(int rows) { return rows > 0 ? rows : 1; }

// Cholesky factor of the lower triangle of the n x n column-major matrix, written in place; the
// upper triangle is not referenced. Returns LAPACK's info: 0 on success, k > 0 when the leading
// minor of order k is not positive definite.
static inline int potrf_lower(int n, double *a, int lda) {
  int info = 0;
  // FCONE supplies the hidden length of the "L" argument when USE_FC_LEN_T is in force and is
  // empty otherwise.
  F77_CALL(dpotrf)("L", &n, a, &lda, &info FCONE);
  return info;
}

// Inverts a lower, non-unit triangular matrix in place; info k > 0 means diagonal entry k is
// exactly zero.
static inline int trtri_lower(int n, double *a, int lda) {
  int info = 0;
  // One FCONE for each character argument.
  F77_CALL(dtrtri)("L", "N", &n, a, &lda, &info FCONE FCONE);
  return info;
}

// Overwrites B with the solution X of op(A) X = alpha B or X op(A) = alpha B.
static inline void trsm(const char *side, const char *uplo, const char *transa,
                        const char *diag, int m, int n, double alpha,
                        const double *a, int lda, double *b, int ldb) {
  F77_CALL(dtrsm)(side, uplo, transa, diag, &m, &n, &alpha, a, &lda, b, &ldb
                  FCONE FCONE FCONE FCONE);
}

static inline void gemm(const char *transa, const char *transb, int m, int n,
                        int k, double alpha, const double *a, int lda,
                        const double *b, int ldb, double beta, double *c,
                        int ldc) {
  F77_CALL(dgemm)(transa, transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta,
                  c, &ldc FCONE FCONE);
}

static inline void symm(const char *side, const char *uplo, int m, int n,
                        double alpha, const double *a, int lda, const double *b,
                        int ldb, double beta, double *c, int ldc) {
  F77_CALL(dsymm)(side, uplo, &m, &n, &alpha, a, &lda, b, &ldb, &beta, c, &ldc
                  FCONE FCONE);
}

// Only the uplo triangle of C is updated.
static inline void syrk(const char *uplo, const char *trans, int n, int k,
                        double alpha, const double *a, int lda, double beta,
                        double *c, int ldc) {
  F77_CALL(dsyrk)(uplo, trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc
                  FCONE FCONE);
}

static inline void syr(const char *uplo, int n, double alpha, const double *x,
                       int incx, double *a, int lda) {
  F77_CALL(dsyr)(uplo, &n, &alpha, x, &incx, a, &lda FCONE);
}

static inline void gemv(const char *trans, int m, int n, double alpha,
                        const double *a, int lda, const double *x, int incx,
                        double beta, double *y, int incy) {
  F77_CALL(dgemv)(trans, &m, &n, &alpha, a, &lda, x, &incx, &beta, y, &incy
                  FCONE);
}

// No character arguments, so no FCONE follows.
static inline void ger(int m, int n, double alpha, const double *x, int incx,
                       const double *y, int incy, double *a, int lda) {
  F77_CALL(dger)(&m, &n, &alpha, x, &incx, y, &incy, a, &lda);
}

static inline double dot(int n, const double *x, int incx, const double *y,
                         int incy) {
  return F77_CALL(ddot)(&n, x, &incx, y, &incy);
}

static inline void axpy(int n, double alpha, const double *x, int incx,
                        double *y, int incy) {
  F77_CALL(daxpy)(&n, &alpha, x, &incx, y, &incy);
}

}  // namespace la

#endif
