// Stand-in decoder for the player-core tests: the decoder's entry points over
// a synthetic stream whose length and failures a test sets, with a log of the
// calls the core made.
#pragma once

#include <string>

struct FakeStream {
    int width = 352, height = 240;
    int frames_per_pass = 3;    // frames after an open or rewind
    int frames_after_restart = -1;  // >= 0: frames of every pass after the first
    bool fail_open = false;
    int opens = 0;              // successful opens so far
    std::string log;            // "open rewind close ..." in call order
};

extern FakeStream fake;
