// Stand-in decoder for the player-core tests (see fake_decoder.h).
#include "fake_decoder.h"

#include <cstring>
#include <vector>

#include "mpeg2.h"

// Assigning a whole FakeStream here also resets the log and the open count, so the next open
// counts as a first pass again.
FakeStream fake;

struct DecoderState {
    int left;    // frames still to come in this pass
    int number;  // frames handed out since the last open or rewind
    std::vector<unsigned char> rgb;
};

static DecoderState state;

static void note(const char *what) {
    if (!fake.log.empty()) fake.log += ' ';
    fake.log += what;
}

int OpenMPEG(const char *, MPEGImageInfo *info) {
    note("open");
    // Cleared before the failure check, so a failed open leaves Width 0 and a null Decoder, and
    // later frame calls return 0.
    memset(info, 0, sizeof *info);
    if (fake.fail_open) return 0;
    info->Height = fake.height;
    info->Width = fake.width;
    info->Depth = 24;
    info->PixelSize = 24;
    info->Size = fake.width * fake.height * 3;
    state.rgb.assign(info->Size, 0x80);
    // Failed opens return earlier and are not counted. With frames_per_pass 3 and
    // frames_after_restart 0, the first open yields 3 frames and later ones none; -1 keeps 3
    // throughout.
    state.left = fake.opens++ > 0 && fake.frames_after_restart >= 0 ? fake.frames_after_restart
                                                                    : fake.frames_per_pass;
    state.number = 0;
    info->Decoder = &state;
    return 1;
}

int InitMPEG(int, MPEGImageInfo *) { return 0; }

int GetMPEGFrame(MPEGImageInfo *info, unsigned char **pixels) {
    if (!info->Decoder || info->Decoder->left <= 0) return 0;
    info->Decoder->left--;
    *pixels = info->Decoder->rgb.data();
    // Numbering starts at 1, which keeps 0 free to mean the end of the pass.
    return ++info->Decoder->number;
}

int RewindMPEG(MPEGImageInfo *info) {
    note("rewind");
    if (!info->Decoder) return 0;
    info->Decoder->left = fake.frames_after_restart >= 0 ? fake.frames_after_restart
                                                         : fake.frames_per_pass;
    info->Decoder->number = 0;
    return 1;
}

void CloseMPEG(MPEGImageInfo *info) {
    note("close");
    info->Decoder = nullptr;
}
