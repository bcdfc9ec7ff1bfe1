// Double-precision reference inverse DCT: the yardstick the integer
// transform is measured against, selectable in place of it.
#include <cmath>

#include "idct.h"

// Transforms a block in two passes of 8-point sums, rows into a temporary and columns back into
// the block, weighted by a cosine table, c[frequency][sample], built on first use.
static double c[8][8];
static bool c_ready = false;

void init_idctref() {
  for (int i = 0; i < 8; i++) {
    // The smaller DC factor keeps the basis orthonormal: a lone DC of 8 gives 8 * 0.125 = 1
    // everywhere.
    double s = (i == 0) ? std::sqrt(0.125) : 0.5;
    for (int j = 0; j < 8; j++)
      c[i][j] = s * std::cos((M_PI / 16.0) * i * (2 * j + 1));
  }
  c_ready = true;
}

void idctref(int16_t *block) {
  if (!c_ready)
    init_idctref();
  // Row results stay unrounded, so rounding happens only once, after the columns.
  double t[8][8];
  for (int r = 0; r < 8; r++)
    for (int j = 0; j < 8; j++) {
      double s = 0.0;
      for (int k = 0; k < 8; k++)
        s += c[k][j] * block[8 * r + k];
      t[r][j] = s;
    }
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++) {
      double s = 0.0;
      for (int k = 0; k < 8; k++)
        s += c[k][i] * t[k][j];
      // Halves round upward: -2.5 becomes -2.
      double v = std::floor(s + 0.5);
      block[8 * i + j] = (int16_t)(v < -256 ? -256 : (v > 255 ? 255 : v));
    }
}
