#pragma once
// The floating-point network interface computed in the clear: the same function names and argument
// orders as the secure interface, with a plain `float` for each one-element FPArray and a plain
// `bool` for each one-element BoolArray. A program built for the clear links this library instead
// of flp_api and its back end, never together with them (num_mul_terms is defined by both). No
// start-up, peer, threads, global state or output: IEEE-754 single precision on the calling thread.
//
// Conventions of every function:
// - Tensors are nested std::vectors, outermost index first: images [image][row][column][channel],
//   convolution filters [filter row][filter column][input channel of the group][output channel],
//   matrices [row][column]. Sizes are ints.
// - The caller sizes every output; the functions assign into existing elements and never resize.
// - Each operation is one rounded float operation in the order written. Every sum is a float
//   accumulator that starts at 0.0 and adds its terms in increasing index order; only the losses
//   and the momentum are computed in double precision and rounded once.
// - A zero element or row count writes nothing; a zero inner length (s2 of MatMul, dotProduct2,
//   vsumIfElse) gives 0.0; the two losses give NaN for a zero count.
//
// Limits the caller keeps (not checked): sizes are not negative; every input holds the elements its
// sizes name, and so does every output of the element-wise, activation, loss, matrix and update
// functions; getBiasDer needs s1 >= 1; batched_matrix_multiplication needs non-empty matrices and a
// B at least as long as A. Checked by assertion, since a violation would never end, divide by zero
// or write past a vector: strides >= 1 and G >= 1 dividing CI and CO in the convolutions, and the
// shapes of what the convolution, bias, pooling and gradient functions write.
// make_vector<float, int> with a negative m, and GetPooledDer or get_mul_terms with a filter larger
// than the input, throw std::length_error.
//
// What a user of both interfaces sees differ (besides the last bits, the secure values having their
// own mantissa width and rounding):
// - getOutDer is (P - T) / s1; the secure one is (P - T) · 2/(s1·s2).
// - computeMSELoss is S / (2·s1), positive; the secure one is the back end's getLoss of the
//   squares: -S/s1 with Tolvane, +S/s1 with Brisel.
// - getLoss is -S/n, the sign of back end Tolvane; Brisel gives +S/n.
// - updateWeightsAdam takes the step number t as a plain int that the caller advances; the secure
//   one keeps a secret-shared tensor T and increases it.
// - Relu's mask is (x < 0): -0.0 gives mask 0 and output -0.0; the secure mask is the sign bit, so
//   -0.0 gives mask 1 and output 0.0.
// - MaxPool sets no mask bit for a maximum that lies in the padding; the secure layer marks that
//   padding cell. Equal maxima go to the first position in scan order in both.
#include <cstddef>
#include <map>
#include <tuple>
#include <vector>

using FlpVec = std::vector<float>;
using FlpMat = std::vector<std::vector<float>>;
using FlpTensor4 = std::vector<std::vector<std::vector<std::vector<float>>>>;
using FlpMask = std::vector<bool>;
using FlpMask2 = std::vector<std::vector<bool>>;
using FlpMask4 = std::vector<std::vector<std::vector<std::vector<bool>>>>;
// A list of matrices, as batched_matrix_multiplication takes and returns.
using FlpMatList = std::vector<FlpMat>;
// get_mul_terms' maps: term count B -> operand (N x B) or weight (B x 1) matrices, and
// (input channel, row, column) -> the position of that input position's pair under its B.
using FlpTermMap = std::map<int, FlpMatList>;
using FlpTermIndex = std::map<std::tuple<int, int, int>, int>;

// ---- Softmax, logarithm, tanh ----

// y = softmax of x[0 .. n-1]: exponentials of x - max, divided by their sum. n <= 0 writes nothing.
void Softmax1(int n, FlpVec& x, FlpVec& y);
// Softmax1 of every row i < s1 of X over its first s2 values.
void Softmax2(int s1, int s2, FlpMat& X, FlpMat& Y);
void Ln(int n, FlpVec& x, FlpVec& y);
// The C library's single-precision tanh (a form through expf would turn to NaN above |x| ~ 44).
void Tanh(int n, FlpVec& x, FlpVec& y);

// ---- Element-wise arithmetic, selection, ReLU ----

void ElemWiseAdd(int n, FlpVec& a, FlpVec& b, FlpVec& c);
void ElemWiseSub(int n, FlpVec& a, FlpVec& b, FlpVec& c);
void ElemWiseMul(int n, FlpVec& a, FlpVec& b, FlpVec& c);
void ElemWiseDiv(int n, FlpVec& a, FlpVec& b, FlpVec& c);
// flag true: y = cond ? 0.0 : x; flag false: y = cond ? x : 0.0.
void IfElse(int n, FlpVec& x, FlpMask& cond, FlpVec& y, bool flag);
// mask = (x < 0); y = mask ? 0.0 : x.
void Relu(int n, FlpVec& x, FlpVec& y, FlpMask& mask);

// ---- Losses and output derivative ----

// D[i][j] = (P[i][j] - T[i][j]) / s1 for i < s1, j < s2.
void getOutDer(int s1, int s2, FlpMat& P, FlpMat& T, FlpMat& D);
// loss[0] = -(float sum of x[0 .. n-1]) / n, in double, rounded once.
void getLoss(int n, FlpVec& x, FlpVec& loss);
// loss[0] = (float sum over i < s1 of (T[i][0] - P[i][0])^2) / (2·s1), in double, rounded once.
// Only column 0 is read; s2 is not.
void computeMSELoss(int s1, int s2, FlpMat& P, FlpMat& T, FlpVec& loss);

// ---- Matrix products and reductions ----

// C [s1][s3] = A [s1][s2] · B [s2][s3].
void MatMul(int s1, int s2, int s3, FlpMat& A, FlpMat& B, FlpMat& C);
// C[i][j] = A[i][j] + bias[j].
void GemmAdd(int s1, int s2, FlpMat& A, FlpVec& bias, FlpMat& C);
// out[i] = sum over j < s2 of A[i][j] · B[i][j].
void dotProduct2(int s1, int s2, FlpMat& A, FlpMat& B, FlpVec& out);
// out[j] = D[0][j] + D[1][j] + ... + D[s1-1][j]; s1 >= 1.
void getBiasDer(int s1, int s2, FlpMat& D, FlpVec& out);
// out[i] = sum over j < s2 of (cond[i][j] ? X[i][j] : 0.0).
void vsumIfElse(int s1, int s2, FlpMat& X, FlpMask2& cond, FlpVec& out);

// ---- Weight updates (W, the moments and Mom updated in place) ----

// W = W - lr·G.
void updateWeights(int n, float lr, FlpVec& W, FlpVec& G);
// Mom = (1 - beta)·G + beta·Mom (the product beta·Mom in float, the rest in double, rounded once);
// then W = W - lr·Mom.
void updateWeightsMomentum(int n, float lr, float beta, FlpVec& W, FlpVec& G, FlpVec& Mom);
// Adam step number t (the caller counts from 1): M and V keep the uncorrected moments;
// W = W - (M/(1 - beta1^t)·lr) / (sqrtf(V/(1 - beta2^t)) + eps), the powers by pow in double.
void updateWeightsAdam(int n, int t, float lr, float beta1, float beta2, float eps, FlpVec& W, FlpVec& G,
                       FlpVec& M, FlpVec& V);

// ---- Convolution (symbols: N images H x W x CI, FH x FW filter, CO outputs, padding pT pB pL pR,
// strides sH sW, G groups; CI/G, CO/G, outH = (pT + pB + H - FH) / sH + 1, outW likewise,
// K = FH·FW·(CI/G), L = N·outH·outW) ----

// Filter matrix [CO/G][K] of group g: M[c][(fh·FW + fw)·(CI/G) + ci] = filter[fh][fw][ci][g·(CO/G) + c].
void Conv2DReshapeFilterGroup(int FH, int FW, int CI, int CO, int g, int G, FlpTensor4& filter, FlpMat& M);
// The inverse: writes group g's output channels of filter [FH][FW][CI/G][CO] from M.
void ConvDerReshapeFilterGroup(int FH, int FW, int CI, int CO, int g, int G, FlpTensor4& filter, FlpMat& M);
// out[n][oh][ow][g·(CO/G) + c] = M[c][(n·outH + oh)·outW + ow].
void Conv2DReshapeMatMulOPGroup(int N, int outH, int outW, int CO, int g, int G, FlpMat& M, FlpTensor4& out);
// M[c][(n·outH + oh)·outW + ow] = grad[n][oh][ow][g·(CO/G) + c].
void ConvDerReshapeMatMulOPGroup(int N, int outH, int outW, int CO, int g, int G, FlpMat& M, FlpTensor4& grad);
// Patch matrix [K][L] of group g (0.0 at padding); K and L are not read.
void Conv2DReshapeInputGroup(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH,
                             int sW, int g, int G, int K, int L, FlpTensor4& input, FlpMat& M);
// The transposed patch matrix [L][K].
void ConvDerReshapeInputGroup(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH,
                              int sW, int g, int G, int K, int L, FlpTensor4& input, FlpMat& M);
// Grouped convolution without bias: output [N][outH][outW][CO].
void Conv2DGroupWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                        int sW, int G, FlpTensor4& input, FlpTensor4& filter, FlpTensor4& output);
// Filter gradient [FH][FW][CI/G][CO], overwritten whole, from the output gradient [N][outH][outW][CO].
void ConvDerWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                    int sW, int G, FlpTensor4& input, FlpTensor4& dW, FlpTensor4& dY);
// C[i][j][k][l] = A[i][j][k][l] + bias[l].
void ConvAdd(int s1, int s2, int s3, int s4, FlpTensor4& A, FlpVec& bias, FlpTensor4& C);
// out[c] = sum over n, then h, then w of D[n][h][w][c].
void ConvBiasDer(int N, int H, int W, int C, FlpTensor4& D, FlpVec& out);

// ---- Input gradient of a stride-1 convolution without padding ----

// The number of terms of input position (i, j); n is not read.
int num_mul_terms(int n, int i, int j, int H, int W, int FH, int FW, int C);
// Appends the term pair of input channel ci at row u, column v: dY [N][H-FH+1][W-FW+1][CO] comes
// before the filter Wt [FH][FW][CI][CO] here.
void get_mul_terms(int N, int ci, int u, int v, int H, int W, int FH, int FW, int CO, FlpTensor4& dY, FlpTensor4& Wt,
                   FlpTermMap& operands, FlpTermMap& weights, FlpTermIndex& index);
// dX [N][H][W][CI] = the input gradient, positions grouped by their term count; the filter comes
// first here. The sixth and seventh ints are not read.
void GetPooledDer(int N, int H, int W, int CI, int CO, int, int, int FH, int FW, FlpTensor4& Wt, FlpTensor4& dY,
                  FlpTensor4& dX);
// R[q] = A[q] · B[q] for every q; an empty A gives an empty list.
FlpMatList batched_matrix_multiplication(FlpMatList& A, FlpMatList& B);

// ---- Helpers ----

// n rows of m zeros (only <float, int> exists); a negative m throws std::length_error.
template <typename T, typename U>
std::vector<std::vector<T>> make_vector(size_t n, U m);
extern template std::vector<std::vector<float>> make_vector<float, int>(size_t n, int m);
// x as a float, rounded to nearest even above 2^24.
float intToFloat(int x);

// ---- Max pooling ----

// Window (k, q) of kH x kW covers rows k·sH .. k·sH + kH - 1 and columns q·sW .. q·sW + kW - 1;
// positions from row H or column W on are padding of value 0.0. output [N][outH][outW][C] = the
// window maxima; the first of equal values in row-major scan order wins, and an inside winner sets
// mask[n][k·kH + l][q·kW + m][c]. The mask [N][outH·kH][outW·kW][C] must start all false: no bit is
// ever cleared.
void MaxPool(int N, int H, int W, int C, int kH, int kW, int sH, int sW, int outH, int outW, FlpTensor4& input,
             FlpMask4& mask, FlpTensor4& output);
// Square pooling of P x P windows of k x k with stride s: dX[n][r][c][ch] = the sum over the windows
// covering (r, c), row-major, of (its mask bit ? dY[n][wi][wj][ch] : 0.0), for r, c < A =
// s·(P - 1) + k (0.0 where no window covers); dX from row or column A on is left alone. dY is
// [N][P][P][C], the mask [N][P·k][P·k][C]. The fourth and fifth ints and the bool are not read.
void PoolProp(int N, int C, int P, int, int, int k, int s, FlpTensor4 dY, FlpMask4 mask, FlpTensor4& dX, bool);
