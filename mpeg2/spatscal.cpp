// Spatial scalability: the lower-layer prediction of an enhancement picture,
// read from raw lower-layer field files, deinterlaced, resampled to the
// enhancement picture's size and position and written into new_frame before
// the macroblocks are decoded.
#include "spatscal.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

static int min_i(int a, int b) {
  return a < b ? a : b;
}
static int max_i(int a, int b) {
  return a > b ? a : b;
}

// Reads lines first_line, first_line + 2, ... below height of one lower-layer
// field file into plane (width samples per line). Samples past the end of
// the file read as 255. False, with a message, when the file cannot be opened.
static bool read_field(const DecoderState *state, char letter, const char *suffix,
                       unsigned char *plane, int first_line, int width, int height) {
  char name[NAME_TEMPLATE_SIZE];
  name[0] = '\0';
  if (state->lower_layer_name_template[0] != '\0')
    std::snprintf(name, sizeof name, state->lower_layer_name_template,
                  state->lower_layer_temporal_reference, letter);
  // The bound is the room left after the formatted name, less one for the terminator, so a long
  // name is cut instead of running past the array.
  std::strncat(name, suffix, sizeof name - std::strlen(name) - 1);
  if (state->verbose > 1)
    std::printf("reading %s\n", name);

  std::FILE *f = std::fopen(name, "rb");
  if (f == nullptr) {
    char text[NAME_TEMPLATE_SIZE + 80];
    std::snprintf(text, sizeof text,
                  "cannot open lower layer file %s, picture decoded without it\n", name);
    error(text);
    return false;
  }
  for (int j = first_line; j < height; j += 2) {
    unsigned char *row = plane + (long)j * width;
    for (int i = 0; i < width; i++)
      row[i] = (unsigned char)std::getc(f);  // EOF is stored as 255
  }
  std::fclose(f);
  return true;
}

// Checks everything the resampling relies on first, and returns before writing any sample if a
// check fails. Then each plane goes through read_field for both fields and spatpred_plane. The
// planes take turns in lltmp, so they can't be processed in parallel.
void getspatref(DecoderState *state) {
  const int W = state->lower_layer_prediction_horizontal_size;
  const int H = state->lower_layer_prediction_vertical_size;
  const int hm = state->horizontal_subsampling_factor_m, hn = state->horizontal_subsampling_factor_n;
  const int vm = state->vertical_subsampling_factor_m, vn = state->vertical_subsampling_factor_n;

  if (state->base_layer == nullptr || state->base_layer->scalable_mode != SC_SPAT) {
    error("spatial scalable picture in a sequence without spatial scalability, "
          "decoded without lower layer\n");
    return;
  }
  bool buffers = state->lltmp != nullptr;
  for (int cc = 0; cc < 3; cc++)
    buffers = buffers && state->llframe0[cc] != nullptr && state->llframe1[cc] != nullptr;
  // This must precede the size computation below, which divides by vm, and spatpred_plane, which
  // divides by all four factors.
  if (!buffers || W <= 0 || H <= 0 || hm <= 0 || hn <= 0 || vm <= 0 || vn <= 0) {
    error("unusable lower layer size or subsampling factors, decoded without lower layer\n");
    return;
  }

  // The lower-layer buffers are made once per stream (from the memory
  // allocator of the C library) for the lower-layer geometry of that moment;
  // a later sequence scalable extension may ask for more than they hold.
  const size_t luma = (size_t)W * H, chroma = (size_t)(W >> 1) * (H >> 1);
  // Lines are resampled before columns, so lltmp holds rows of the lower-layer width W but already
  // of the upsampled count. W 360, H 240 and factors 2/1 need 360 * 480 shorts, or 345600 bytes.
  // The smaller chrominance planes fit in the same space.
  const size_t tmp_bytes = (size_t)W * (size_t)(((long)H * vn) / vm) * sizeof(short);
  bool fit = malloc_usable_size(state->lltmp) >= tmp_bytes;
  for (int cc = 0; cc < 3; cc++)
    fit = fit && malloc_usable_size(state->llframe0[cc]) >= (cc ? chroma : luma) &&
          malloc_usable_size(state->llframe1[cc]) >= (cc ? chroma : luma);
  if (!fit) {
    error("lower layer larger than when the stream was opened, decoded without lower layer\n");
    return;
  }

  // The prediction covers the whole frame. A first field that is a bottom
  // field starts new_frame one line down: place it from the frame's top.
  const bool bottom = state->picture_structure == BOTTOM_FIELD;
  // Selects the deinterlacing of luminance: 1 for field pictures uses only the field's own lines,
  // 0 for frame pictures also draws on the other field. Chrominance is passed 1 in either case.
  const int aperture = state->picture_structure != FRAME_PICTURE ? 1 : 0;
  const int w2 = W >> 1, h2 = H >> 1;
  static const char *const suffix[3] = {".Y", ".U", ".V"};
  for (int cc = 0; cc < 3; cc++) {
    int lw = cc ? w2 : W, lh = cc ? h2 : H;
    // A failed open skips only this component; the loop goes on with the next one.
    if (!read_field(state, 'a', suffix[cc], state->llframe0[cc], 0, lw, lh) ||
        !read_field(state, 'b', suffix[cc], state->llframe1[cc], 1, lw, lh))
      continue;

    int stride = cc ? state->chroma_width : state->coded_width;
    int plane_h = cc ? state->chroma_height : state->coded_height;
    unsigned char *dst = state->new_frame[cc] - (bottom ? stride : 0);
    // Never write beyond the planes, whatever the headers say now.
    int w = min_i(cc ? state->horizontal_size >> 1 : state->horizontal_size, stride);
    int h = min_i(cc ? state->vertical_size >> 1 : state->vertical_size, plane_h);
    int xo = cc ? state->lower_layer_horizontal_offset / 2 : state->lower_layer_horizontal_offset;
    int yo = cc ? state->lower_layer_vertical_offset / 2 : state->lower_layer_vertical_offset;
    spatpred_plane(state->llframe0[cc], state->llframe1[cc], state->lltmp, dst, stride, xo, yo, lw,
                   lh, w, h, vm, vn, hm, hn, cc ? 1 : aperture);
  }
}

// Works out from the address of dst which kind of plane it lies in, since the caller passes no
// stride, then limits the size to that plane and leaves the work to spatpred_plane.
void spatpred(int progressive_frame, int lower_layer_progressive_frame, unsigned char *field_a,
              unsigned char *field_b, short *lltmp, unsigned char *dst, int x_offset,
              int y_offset, int ll_width, int ll_height, int width, int height, int vertical_m,
              int vertical_n, int horizontal_m, int horizontal_n, int field_aperture,
              DecoderState *state) {
  (void)progressive_frame;
  (void)lower_layer_progressive_frame;
  // Luminance rows are coded_width apart, chrominance rows chroma_width.
  const unsigned char *luma = state->frame_store[0];
  // The test below treats three frames' worth of luminance samples from frame_store[0] on as one
  // run; a dst outside it gets the chrominance stride and height.
  long luma_size = 3L * state->coded_width * state->coded_height;
  bool is_luma = luma != nullptr && dst >= luma && dst < luma + luma_size;
  int stride = is_luma ? state->coded_width : state->chroma_width;
  int plane_h = is_luma ? state->coded_height : state->chroma_height;
  spatpred_plane(field_a, field_b, lltmp, dst, stride, x_offset, y_offset, ll_width, ll_height,
                 min_i(width, stride), min_i(height, plane_h), vertical_m, vertical_n, horizontal_m,
                 horizontal_n, field_aperture);
}

void spatpred_plane(unsigned char *field_a, unsigned char *field_b, short *lltmp,
                    unsigned char *dst, int dst_stride, int x_offset, int y_offset, int ll_width,
                    int ll_height, int width, int height, int vertical_m, int vertical_n,
                    int horizontal_m, int horizontal_n, int field_aperture) {
  const int W = ll_width, H = ll_height;
  if (W <= 0 || H <= 0 || vertical_m <= 0 || vertical_n <= 0 || horizontal_m <= 0 ||
      horizontal_n <= 0)
    return;
  // Upsampled size is the lower-layer size times n / m, rounded down: 352 columns with n 2 and m 1
  // give 704.
  const int W2 = (W * horizontal_n) / horizontal_m;
  const int H2 = (H * vertical_n) / vertical_m;

  // Each call writes only the lines its field lacks and reads only the lines the other field got
  // from its file, so neither sees the other's interpolated samples.
  deinterlace(field_a, field_b, 1, W, H, field_aperture);
  deinterlace(field_b, field_a, 0, W, H, field_aperture);
  // Even output lines come from field_a and odd ones from field_b, so the two calls together weave
  // a full frame into lltmp.
  subv(field_a, lltmp, W, H, H2, vertical_m, vertical_n, 0, 2);
  subv(field_b, lltmp, W, H, H2, vertical_m, vertical_n, 1, 2);

  const short *tmp = lltmp;
  int rows;
  // A negative offset drops the first upsampled rows, a positive one moves dst down. With H2 and
  // height both 480, offsets of -16 and 16 each leave 464 rows.
  if (y_offset < 0) {
    tmp += (long)(-y_offset) * W;
    rows = min_i(height, max_i(0, H2 + y_offset));
  } else {
    dst += (long)y_offset * dst_stride;
    rows = min_i(height - y_offset, H2);
  }
  int start, count;
  // Columns in lltmp are not upsampled yet, so the pointer can't simply be advanced as for rows;
  // subh gets the first upsampled column instead.
  if (x_offset < 0) {
    start = -x_offset;
    count = min_i(width, max_i(0, W2 + x_offset));
  } else {
    dst += x_offset;
    start = 0;
    count = min_i(width - x_offset, W2);
  }
  if (rows <= 0 || count <= 0)
    return;
  subh(tmp, dst, start, count, W, dst_stride, rows, horizontal_m, horizontal_n);
}

void deinterlace(unsigned char *field, unsigned char *other, int first_line, int width,
                 int height, int field_aperture) {
  if (height < 2)
    return;  // no neighbouring line to interpolate from
  for (int j = first_line; j < height; j += 2) {
    // At the top and bottom the one existing neighbour serves for both sides, which is why height
    // must be at least 2.
    const unsigned char *a = field + (long)(j == 0 ? j + 1 : j - 1) * width;
    const unsigned char *b = field + (long)(j == height - 1 ? j - 1 : j + 1) * width;
    unsigned char *d = field + (long)j * width;
    if (field_aperture) {
      for (int i = 0; i < width; i++)
        d[i] = (unsigned char)((a[i] + b[i] + 1) >> 1);
    } else {
      const unsigned char *q = other + (long)j * width;
      const unsigned char *qa = other + (long)(j < 2 ? j : j - 2) * width;
      const unsigned char *qb = other + (long)(j >= height - 2 ? j : j + 2) * width;
      for (int i = 0; i < width; i++) {
        // The weights 8, 8, 2, -1, -1 add up to 16, and the other field's terms cancel where it is
        // vertically flat. With a and b 100, q 120, qa and qb 100, v is 1640 and the result 103.
        int v = 8 * (a[i] + b[i]) + 2 * q[i] - qa[i] - qb[i];
        // The negative terms can push v below 0 and the centre term can lift the result above 255,
        // so both ends are clipped.
        d[i] = (unsigned char)(v < 0 ? 0 : min_i(255, (v + 8) >> 4));
      }
    }
  }
}

void subv(const unsigned char *src, short *lltmp, int width, int src_height, int dst_height, int m,
          int n, int first_line, int line_step) {
  for (int j = first_line; j < dst_height; j += line_step) {
    // Output line j lies at source position j * m / n. As dst_height is at most src_height * n /
    // m, s1 stays inside the source.
    int p = j * m;
    int s1 = p / n;
    int s2 = s1 < src_height - 1 ? s1 + 1 : s1;
    // Rounded sixteenths of the way from s1 to s2. For m 2, n 3 and j 1, p is 2, s1 is 0, c2 is 33
    // / 3 = 11 and c1 is 5. Results stay scaled by 16, at most 4080, which fits a short.
    int c2 = (16 * (p % n) + (n >> 1)) / n;
    int c1 = 16 - c2;
    const unsigned char *a = src + (long)s1 * width, *b = src + (long)s2 * width;
    short *t = lltmp + (long)j * width;
    for (int i = 0; i < width; i++)
      t[i] = (short)(c1 * a[i] + c2 * b[i]);
  }
}

void subh(const short *lltmp, unsigned char *dst, int start_column, int count, int tmp_width,
          int dst_stride, int rows, int m, int n) {
  // Going column by column lets the position and weights be computed once and reused for all rows.
  // The last source column is its own right neighbour. Both passes scale by 16, so adding 128 and
  // shifting by 8 rounds once at the end: 1600 and 3200 with weights 8 and 8 give 150. The largest
  // input, 4080, gives 255, so no clipping is needed.
  for (int i = 0; i < count; i++) {
    int p = (start_column + i) * m;
    int c = p / n;
    int next = c < tmp_width - 1 ? c + 1 : c;
    int c2 = (16 * (p % n) + (n >> 1)) / n;
    int c1 = 16 - c2;
    const short *t = lltmp;
    unsigned char *d = dst + i;
    for (int r = 0; r < rows; r++, t += tmp_width, d += dst_stride)
      *d = (unsigned char)((c1 * t[c] + c2 * t[next] + 128) >> 8);
  }
}
