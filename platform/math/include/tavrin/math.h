// musl's math routines, renamed with the prefix "tavrin_" at build time. The audio engine calls these
// instead of the system's libm so that every form of a computation (pure operations, kernels, region
// programs) gives the same bits on every machine.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

double tavrin_sin(double);
double tavrin_cos(double);
double tavrin_tan(double);
double tavrin_asin(double);
double tavrin_acos(double);
double tavrin_atan(double);
double tavrin_atan2(double, double);
double tavrin_sinh(double);
double tavrin_cosh(double);
double tavrin_tanh(double);
double tavrin_asinh(double);
double tavrin_acosh(double);
double tavrin_atanh(double);
double tavrin_exp(double);
double tavrin_exp2(double);
double tavrin_expm1(double);
double tavrin_log(double);
double tavrin_log2(double);
double tavrin_log10(double);
double tavrin_log1p(double);
double tavrin_pow(double, double);
double tavrin_sqrt(double);
double tavrin_cbrt(double);
double tavrin_hypot(double, double);
double tavrin_fmod(double, double);
double tavrin_floor(double);
double tavrin_ceil(double);
double tavrin_round(double);
double tavrin_trunc(double);
double tavrin_fabs(double);
double tavrin_copysign(double, double);
double tavrin_fmin(double, double);
double tavrin_fmax(double, double);

#ifdef __cplusplus
}
#endif
