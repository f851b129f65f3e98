#pragma once

// Small column-major matrix helpers of the runtime: element (r, c) of an n×n
// matrix at index c × n + r; matrices act on column vectors. Input and output
// may be the same array. Pure except for their diagnostic lines; thread-safe.

// out = inverse of the 3×3 matrix. When |det| < 1e-8 it prints
// "mox_invert_mat33: Non-singular matrix, no inverse! (just adjoint)" to
// standard output, writes the undivided adjugate and returns false.
bool mox_invert_mat33(const float in[9], float out[9]);

// out = inverse of the 4×4 matrix. When |det| < 1e-8 it prints
// "mox_invert_mat44: Non-singular matrix, no inverse! (just adjoint)" to the
// error stream, writes the undivided adjugate and returns false.
bool mox_invert_mat44(const float in[16], float out[16]);

// (x', y', w') = m · (p.x, p.y, 1); out = (x' / w', y' / w'). When w' = 0 it
// prints "Warning: Zero division in mox_mult_mat33vect2" to the error stream,
// writes (x', y') and returns false.
bool mox_mult_mat33vect2(const float m[9], const float p[2], float out[2]);

// (x', y', z', w') = m · (p.x, p.y, p.z, 1); out = (x', y', z') / w'. When
// w' = 0 it prints "Warning: Zero division in mox_mult_mat44vect3" to the
// error stream, writes (x', y', z') and returns false.
bool mox_mult_mat44vect3(const float m[16], const float p[3], float out[3]);

// out = a · b (3×3).
void mox_mult_mat33(const float a[9], const float b[9], float out[9]);

// √(x² + y² + z²).
float mox_vect3_length(const float v[3]);

// adj = adjugate of the 4×4 matrix (cofactor expansion); returns the
// determinant. The same formula serves row- and column-major storage.
float mox_adjugate_mat44(const float in[16], float adj[16]);
