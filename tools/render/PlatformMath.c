// The engine's math routines (tavrin/math.h) answered by the platform's libm instead of the prefixed musl
// ones: linked ahead of them, these definitions are the ones the kinds call. A graph on which our renderer
// and the library's differ, and this one and the library's agree, differed in a math routine's last bit only.
#include <math.h>

#include "tavrin/math.h"

double tavrin_sin(double x) { return sin(x); }
double tavrin_cos(double x) { return cos(x); }
double tavrin_tan(double x) { return tan(x); }
double tavrin_asin(double x) { return asin(x); }
double tavrin_acos(double x) { return acos(x); }
double tavrin_atan(double x) { return atan(x); }
double tavrin_sinh(double x) { return sinh(x); }
double tavrin_cosh(double x) { return cosh(x); }
double tavrin_tanh(double x) { return tanh(x); }
double tavrin_asinh(double x) { return asinh(x); }
double tavrin_acosh(double x) { return acosh(x); }
double tavrin_atanh(double x) { return atanh(x); }
double tavrin_exp(double x) { return exp(x); }
double tavrin_exp2(double x) { return exp2(x); }
double tavrin_expm1(double x) { return expm1(x); }
double tavrin_log(double x) { return log(x); }
double tavrin_log2(double x) { return log2(x); }
double tavrin_log10(double x) { return log10(x); }
double tavrin_log1p(double x) { return log1p(x); }
double tavrin_sqrt(double x) { return sqrt(x); }
double tavrin_cbrt(double x) { return cbrt(x); }
double tavrin_floor(double x) { return floor(x); }
double tavrin_ceil(double x) { return ceil(x); }
double tavrin_round(double x) { return round(x); }
double tavrin_trunc(double x) { return trunc(x); }
double tavrin_fabs(double x) { return fabs(x); }
double tavrin_atan2(double x, double y) { return atan2(x, y); }
double tavrin_pow(double x, double y) { return pow(x, y); }
double tavrin_hypot(double x, double y) { return hypot(x, y); }
double tavrin_fmod(double x, double y) { return fmod(x, y); }
double tavrin_copysign(double x, double y) { return copysign(x, y); }
double tavrin_fmin(double x, double y) { return fmin(x, y); }
double tavrin_fmax(double x, double y) { return fmax(x, y); }
