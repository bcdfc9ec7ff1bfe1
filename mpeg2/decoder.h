// Decoder-internal records and shared routines: the per-stream state, the
// per-layer input, the plane-pointer set, the pixel clip table, the shared
// scan and quantiser tables, and the constants every decoding stage uses.
#ifndef MPEG2_DECODER_H
#define MPEG2_DECODER_H

#include <cstdint>

#include "mpeg2.h"

// ---------------------------------------------------------------------------
// Constants shared by the decoding stages

// Start codes (32-bit values read after startcode()).
constexpr unsigned int PICTURE_START_CODE = 0x100;
constexpr unsigned int SLICE_START_CODE_MIN = 0x101;
constexpr unsigned int SLICE_START_CODE_MAX = 0x1AF;
constexpr unsigned int USER_DATA_START_CODE = 0x1B2;
constexpr unsigned int SEQUENCE_HEADER_CODE = 0x1B3;
constexpr unsigned int SEQUENCE_ERROR_CODE = 0x1B4;
constexpr unsigned int EXTENSION_START_CODE = 0x1B5;
constexpr unsigned int SEQUENCE_END_CODE = 0x1B7;
constexpr unsigned int GROUP_START_CODE = 0x1B8;
constexpr unsigned int SYSTEM_START_CODE_MIN = 0x1B9;
constexpr unsigned int SYSTEM_START_CODE_MAX = 0x1FF;

// extension_start_code_identifier values.
constexpr int SEQUENCE_EXTENSION_ID = 1;
constexpr int SEQUENCE_DISPLAY_EXTENSION_ID = 2;
constexpr int QUANT_MATRIX_EXTENSION_ID = 3;
constexpr int COPYRIGHT_EXTENSION_ID = 4;
constexpr int SEQUENCE_SCALABLE_EXTENSION_ID = 5;
constexpr int PICTURE_DISPLAY_EXTENSION_ID = 7;
constexpr int PICTURE_CODING_EXTENSION_ID = 8;
constexpr int PICTURE_SPATIAL_SCALABLE_EXTENSION_ID = 9;
constexpr int PICTURE_TEMPORAL_SCALABLE_EXTENSION_ID = 10;
constexpr int CAMERA_PARAMETERS_EXTENSION_ID = 11;
constexpr int ITU_T_EXTENSION_ID = 12;

// picture_coding_type (pict_type).
constexpr int I_TYPE = 1;
constexpr int P_TYPE = 2;
constexpr int B_TYPE = 3;
constexpr int D_TYPE = 4;

// picture_structure.
constexpr int TOP_FIELD = 1;
constexpr int BOTTOM_FIELD = 2;
constexpr int FRAME_PICTURE = 3;

// macroblock_type flags.
constexpr int MB_INTRA = 1;
constexpr int MB_PATTERN = 2;
constexpr int MB_BACKWARD = 4;
constexpr int MB_FORWARD = 8;
constexpr int MB_QUANT = 16;
constexpr int MB_WEIGHT_CODE = 32;
constexpr int MB_COMPATIBLE = 64;

// motion_type (frame_motion_type / field_motion_type).
constexpr int MC_FIELD = 1;
constexpr int MC_FRAME = 2;
constexpr int MC_16X8 = 2;
constexpr int MC_DMV = 3;

// mv_format.
constexpr int MV_FIELD = 0;
constexpr int MV_FRAME = 1;

// chroma_format.
constexpr int CHROMA420 = 1;
constexpr int CHROMA422 = 2;
constexpr int CHROMA444 = 3;

// scalable_mode as stored (the stream's value plus one).
constexpr int SC_NONE = 0;
constexpr int SC_DP = 1;
constexpr int SC_SPAT = 2;
constexpr int SC_SNR = 3;
constexpr int SC_TEMP = 4;

// output_type: the in-memory RGB frame, the only kind that produces output.
constexpr int OUTPUT_RGB = 4;

// Largest picture the decoder accepts, the largest any MPEG-2 level allows
// (high level): horizontal_size up to 1920, vertical_size up to 1152. Larger
// pictures (and lower layers) are refused at open, which keeps the memory of
// any stream, damaged or not, within a few tens of megabytes.
constexpr int MAX_PICTURE_WIDTH = 1920;
constexpr int MAX_PICTURE_HEIGHT = 1152;

// Sizes of the input records.
constexpr int READ_BUFFER_SIZE = 2048;
// The last bytes of the block before read_buffer are kept just in front of
// it, so that the reader can be put back a few bytes behind a block seam.
constexpr int READ_HISTORY_SIZE = 16;
// No bound on the data read (see LayerInput::bound_end).
constexpr int NO_BOUND = 1 << 30;
// While a bound is set, this many bytes of read_buffer from it on hold zeros
// (the bytes behind the prefix as the reader hands them out), so that the
// fast block reader may read up to and past the bound.
constexpr int BOUND_ZEROS = 32;
// The file is read this much at a time and handed out in READ_BUFFER_SIZE
// blocks, so that a file costs one system call per 8 blocks.
constexpr int READ_AHEAD_SIZE = 8 * READ_BUFFER_SIZE;
constexpr int BIT_WINDOW_SIZE = 16;
constexpr int MAX_BLOCKS = 12;
constexpr int NAME_TEMPLATE_SIZE = 80;

// ---------------------------------------------------------------------------
// Records

// The three plane pointers of one frame, indexed by colour component
// (0 Y, 1 Cb, 2 Cr). Rows have a stride equal to the plane width.
typedef unsigned char *FramePlanes[3];

// Bitstream input of one layer, allocated zero-filled.
struct LayerInput {
  int fd;                                   // file descriptor of the layer's stream
  unsigned char read_history[READ_HISTORY_SIZE];  // the previous block's last bytes
  unsigned char read_buffer[READ_BUFFER_SIZE];  // (directly after read_history)
  unsigned char *read_ptr;                  // next unread byte of read_buffer
  unsigned char bit_window[BIT_WINDOW_SIZE];  // bytes 0..11 hold stream bytes
  int bits_available;                       // unread bits in bit_window
  int bits_consumed;                        // bits consumed since initbits
  int intra_quantiser_matrix[64];           // natural (raster) order
  int non_intra_quantiser_matrix[64];
  int chroma_intra_quantiser_matrix[64];
  int chroma_non_intra_quantiser_matrix[64];
  int mpeg2;                                // 1 once a sequence extension was read
  int scalable_mode;                        // SC_NONE .. SC_TEMP
  int q_scale_type;
  int alternate_scan;
  int spatial_picture;                      // picture carries a spatial scalable extension
  int priority_breakpoint;
  int quantiser_scale;                      // already mapped from the 5-bit code
  int intra_slice;
  int16_t block[MAX_BLOCKS][64];            // coefficient blocks, natural order
  int reader_ready;                         // set by initbits; an unset layer reads as empty
  unsigned char read_ahead[READ_AHEAD_SIZE];  // bytes read from fd, not yet in a block
  int ahead_pos;                            // next of them to hand out
  int ahead_end;                            // end of them
  // Slice data ends at the next start code. While a slice is read, the bytes
  // after the next start code prefix read as zero bits, and the reader
  // reads no further block: bound_end is the offset in read_buffer of the
  // byte after the prefix (NO_BOUND while there is none or it is not yet
  // found), bound_start that of the prefix (may lie in read_history).
  int bounded;                              // 1 while slice data is read
  int bound_start;
  int bound_end;
  int bound_scan;                           // where the search for the prefix goes on
  // The furthest read_ptr offset that the block reader's fast form may refill
  // to: 8 bytes short of the block's end, or 16 short of the end of the
  // zeros behind the bound, whichever comes first; 0 (none) when zeros were
  // handed out past the block. Kept with bound_end.
  int fast_limit;
  int bound_overrun;                        // bytes of zeros handed out past the block
  // fillbfr refills straight from read_buffer (or read_history) while
  // read_ptr's offset plus READ_HISTORY_SIZE is at most this: 8 bytes short
  // of the block's end and of bound_end. Kept with bound_end.
  int refill_limit;
  // The bytes of read_buffer that the zeros behind the bound stand in for:
  // bound_saved_len of them, from offset bound_saved_at.
  unsigned char bound_saved[BOUND_ZEROS];
  int bound_saved_at;
  int bound_saved_len;
};

// The colour conversion of one stream, built from its matrix_coefficients
// at every open and rewind, so that streams open at the same time keep their
// own colours (see display.cpp for the vector tables).
struct ColourConversion {
  unsigned char pixel[256][4];              // palette entries {index, R, G, B}; 16..239 used
  uint32_t rgb4[256];                       // the same colours as R, G, B and a zero byte
  signed char yterm[16];                    // the 256-bit conversion's tables
  signed char yrank[3][16];
  signed char cterm[3][16];
  signed char crank[3][16];
};

// Per-stream decoder state, allocated zero-filled.
struct DecoderState {
  // layers
  LayerInput *base_layer;
  LayerInput *enhancement_layer;
  LayerInput *layer;                        // the layer every reader and parser uses now

  // output buffers
  unsigned char *dithered_image;
  unsigned char *dithered_image2;
  unsigned char *RGB_dither;
  ColourConversion conversion;              // palette of the RGB frame

  // frame counter
  int frame_number;

  // frame stores
  unsigned char *frame_store[3];
  FramePlanes ref_frame;
  FramePlanes old_ref_frame;
  FramePlanes aux_frame;
  FramePlanes new_frame;

  // flags
  int quiet;
  int trace;
  int fault;
  int verbose;

  // damage: set by whatever finds the stream damaged (a bitstream error, a
  // reserved value, a failed read) and counted once per picture
  int picture_damaged;
  int damaged_pictures;                     // since the last open or rewind
  // vertical position (the slice start code's last byte) and first
  // macroblock of the last slice met outside a picture (or, when the picture
  // just decoded or passed over ended there, of its last slice); the row is
  // 0 after a sequence or group of pictures header (a stray start code
  // leaves it as it is). A slice that the header loop meets after one that
  // starts at or beyond it belongs to another picture whose header was lost.
  int last_slice_row;
  int last_slice_start;
  // a picture coding extension was read since the last picture header (an
  // MPEG-2 picture without one is decoded with the values of the one before,
  // and is damaged)
  int coding_extension_read;
  // a picture coding extension was read since the open or rewind; an MPEG-2
  // picture without one, and with none before it, has no values to be
  // decoded with, and is passed over
  int coding_extension_seen;
  int no_coding_values;                     // the current picture is such a picture
  // the picture format the buffers were made for (set at open and rewind),
  // and whether the sequence headers since describe another one: the
  // pictures are then passed over until the opened format comes back
  int open_horizontal_size;
  int open_vertical_size;
  int open_chroma_format;
  int open_progressive_sequence;
  int format_changed;

  // sequence and picture header fields
  int display_horizontal_size;
  int display_vertical_size;
  int profile;
  int level;
  int bit_rate_value;
  float bit_rate;
  int transfer_characteristics;
  int colour_primaries;
  int picture_rate;
  int aspect_ratio;
  int vbv_buffer_size;
  int temp_ref;
  int vbv_delay;
  int low_delay;
  int matrix_coefficients;
  int horizontal_size;
  int vertical_size;

  // derived geometry
  int mb_width;
  int mb_height;
  int coded_width;
  int coded_height;
  int chroma_format;
  int chroma_width;
  int chroma_height;
  int block_count;

  // picture fields
  int pict_type;
  int forw_r_size;
  int back_r_size;
  int full_forw;
  int full_back;
  int progressive_sequence;
  int video_format;
  int f_code[2][2];                         // [forward/backward][horizontal/vertical], minus 1
  int intra_dc_precision;
  int picture_structure;
  int top_field_first;
  int frame_pred_frame_dct;
  int concealment_motion_vectors;
  int intra_vlc_format;
  int repeat_first_field;
  int progressive_frame;
  int second_field;
  int first_field_structure;                // TOP_FIELD or BOTTOM_FIELD of the pending first field
  int first_field_type;                     // its pict_type
  int first_field_damaged;                  // it counted as damaged already
  int closed_gop;                           // a closed group of pictures header, until the
                                            // picture after it (the group's first reference)
                                            // is decoded, passed over or lost
  int ref_frames_decoded;                   // reference frames decoded since the open or
                                            // rewind (a dropped first field not counted)
  int intact_refs;                          // of the two latest reference frames, how many
                                            // were decoded with none lost since (0 to 2); a
                                            // B picture is shown only at 2
  int picture_dropped;                      // the last picture was passed over, nothing output

  // spatial scalability
  int spatial_temporal_weight_code_table_index;
  int lower_layer_prediction_horizontal_size;
  int lower_layer_prediction_vertical_size;
  int horizontal_subsampling_factor_m;
  int horizontal_subsampling_factor_n;
  int vertical_subsampling_factor_m;
  int vertical_subsampling_factor_n;
  int lower_layer_temporal_reference;
  int lower_layer_horizontal_offset;
  int lower_layer_vertical_offset;
  int lower_layer_progressive_frame;
  int lower_layer_deinterlaced_field_select;
  unsigned char *llframe0[3];
  unsigned char *llframe1[3];
  int16_t *lltmp;

  // options
  char lower_layer_name_template[NAME_TEMPLATE_SIZE];  // always empty
  int two_streams;
  int reference_idct;
  int whole_frame_output;
  char output_name_template[NAME_TEMPLATE_SIZE];       // always empty
  int output_type;
};

// ---------------------------------------------------------------------------
// Process-wide tables (storage in decoder.cpp)

// Pixel clip table: _mpeg2_clip points to entry 384 of _mpeg2_cliptab, so
// _mpeg2_clip[i] is valid for -384 <= i <= 639. Null until built.
extern unsigned char _mpeg2_cliptab[1024];
extern unsigned char *_mpeg2_clip;
// Builds the pixel clip table when _mpeg2_clip is still null.
void _mpeg2_init_clip();

// Zig-zag and alternate scans: entry i is the natural-order position of the
// i-th coefficient in the bitstream.
extern const unsigned char _mpeg2_zig_zag_scan[64];
extern const unsigned char _mpeg2_alternate_scan[64];
// Default intra quantiser matrix, natural order.
extern const unsigned char _mpeg2_default_intra_quantizer_matrix[64];
// quantiser_scale for q_scale_type 1, indexed by quantiser_scale_code (0..31).
extern const unsigned char _mpeg2_non_linear_mquant_table[32];

// ---------------------------------------------------------------------------
// Shared routines

// Zero-filled allocation; null when the request fails (or size is negative).
void *_mpeg2_MALLOC(int size);
// Returns memory from _mpeg2_MALLOC; null is ignored.
void _mpeg2_FREE(void *ptr);
// Writes text to standard error unchanged; never ends the process.
void error(const char *text);
// Prints count bits of code, starting at bit length-1, as "0"/"1" on stdout.
void printbits(int code, int length, int count);

#endif
