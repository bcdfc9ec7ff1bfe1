// Player-core tests on a stand-in decoder, in a real GLUT window: restarts,
// the bound on fruitless restarts, the pixel zoom, the box texture, the
// pointer callback.
#include <GL/glut.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fake_decoder.h"
#include "frame_timing.h"
#include "fresh_process.h"
#include "player.h"

// From Xlib, declared here: its header's macros clash with GoogleTest's names.
extern "C" void *XOpenDisplay(const char *);
extern "C" int XCloseDisplay(void *);

namespace {

bool have_display() {
    void *d = XOpenDisplay(nullptr);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

void noop_display() {}

// The GL driver is unloaded at exit before the leak checker of the sanitizer
// build looks at the stacks; kept loaded, its allocations carry its name and
// the GL suppressions in tests/lsan.supp match them.
void keep_gl_driver_loaded() {
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
}

// Opens slot 0 on the stand-in stream, as the start-up does.
void open_slot(const FakeStream &stream) {
    fake = stream;
    memset(&MpegImg[0], 0, sizeof MpegImg[0]);
    strcpy(MpegImg[0].file_name, "fake.m2v");
    ASSERT_TRUE(OpenMPEG(MpegImg[0].file_name, &MpegImg[0].image_desc));
    MpegImg[0].more_frames = 1;
    fake.log.clear();
}

// Plays slot 0 the way qos_player's frame callback does, for n calls.
void play(int calls) {
    for (int i = 0; i < calls; i++) {
        if (MpegImg[0].more_frames == 0) ImageRewind(&MpegImg[0]);
        unsigned char *pixels = nullptr;
        NextFrame(&MpegImg[0], &pixels);
    }
}

class PlayerCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Death tests re-execute the program: a forked copy would share the
        // X connection and the GL driver's threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!have_display()) return;
        keep_gl_driver_loaded();
        FakeStream stream;
        open_slot(stream);
        NumImages = 1;
        player_window(1300, 300, 200, noop_display);  // away from the captured players
        window_ready = true;
    }
    void SetUp() override {
        if (!window_ready) GTEST_SKIP() << "no X display";
        BarrenRestartLimit = kBarrenRestarts;
    }
    static bool window_ready;
};
bool PlayerCore::window_ready = false;

// Restarts need no window: a process that gives up then ends without the GL
// driver's threads and allocations.
class PlayerRestarts : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        BarrenRestartLimit = kBarrenRestarts;
    }
};

}  // namespace

TEST_F(PlayerRestarts, RestartsAlternateSeekBackAndReopen) {
    in_fresh_process([] {
        open_slot(FakeStream());
        for (int i = 0; i < 4; i++) {
            MpegImg[0].more_frames = 0;
            ImageRewind(&MpegImg[0]);
            EXPECT_EQ(MpegImg[0].more_frames, 1);
        }
        EXPECT_EQ(fake.log, "rewind close open rewind close open");
    });
}

TEST_F(PlayerRestarts, EndOfStreamShowsNothingOnceThenRestarts) {
    FakeStream s;
    s.frames_per_pass = 2;
    open_slot(s);
    unsigned char *pixels = nullptr;
    EXPECT_EQ(NextFrame(&MpegImg[0], &pixels), 1);
    EXPECT_EQ(NextFrame(&MpegImg[0], &pixels), 2);
    EXPECT_EQ(NextFrame(&MpegImg[0], &pixels), 0);
    EXPECT_EQ(MpegImg[0].more_frames, 0);
    play(1);  // restarts, then the first frame again
    EXPECT_EQ(MpegImg[0].more_frames, 1);
    EXPECT_FALSE(fake.log.empty());
}

TEST_F(PlayerCore, ReshapeScalesThePictureToTheWindow) {
    FakeStream s;
    s.width = 352;
    s.height = 240;
    open_slot(s);
    reshape(350, 350);
    float zx, zy;
    glGetFloatv(GL_ZOOM_X, &zx);
    glGetFloatv(GL_ZOOM_Y, &zy);
    EXPECT_FLOAT_EQ(zx, 350.0f / 352.0f);
    EXPECT_FLOAT_EQ(zy, 350.0f / 240.0f);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[2], 350);
    EXPECT_EQ(vp[3], 350);
}

TEST_F(PlayerCore, ReshapeKeepsTheLastZoomWhileTheStreamIsClosed) {
    FakeStream s;
    s.width = 160;
    s.height = 128;
    open_slot(s);
    reshape(320, 64);
    fake.fail_open = true;
    CloseMPEG(&MpegImg[0].image_desc);
    OpenMPEG(MpegImg[0].file_name, &MpegImg[0].image_desc);  // a failed reopen
    ASSERT_EQ(MpegImg[0].image_desc.Width, 0);
    reshape(200, 100);
    float zx, zy;
    glGetFloatv(GL_ZOOM_X, &zx);
    glGetFloatv(GL_ZOOM_Y, &zy);
    EXPECT_FLOAT_EQ(zx, 2.0f);
    EXPECT_FLOAT_EQ(zy, 0.5f);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[2], 200);
    EXPECT_EQ(vp[3], 100);
}

TEST_F(PlayerRestarts, StreamWithoutFramesAfterARestartIsGivenUp) {
    FakeStream s;
    s.frames_after_restart = 0;
    open_slot(s);
    EXPECT_EXIT(play(1000), ::testing::ExitedWithCode(1),
                "fake.m2v yields no frame after 10 restarts");
}

TEST_F(PlayerRestarts, FailedReopensAreGivenUpToo) {
    FakeStream s;
    s.frames_per_pass = 1;
    open_slot(s);
    fake.fail_open = true;
    fake.frames_after_restart = 0;
    EXPECT_EXIT(play(1000), ::testing::ExitedWithCode(1), "yields no frame");
}

TEST_F(PlayerRestarts, StreamsThatYieldFramesAreRestartedForEver) {
    FakeStream s;
    s.frames_per_pass = 1;
    open_slot(s);
    play(200);  // 100 restarts, each followed by a frame
    EXPECT_EQ(MpegImg[0].more_frames, 0);
}

TEST_F(PlayerRestarts, WithoutALimitABarrenStreamKeepsBeingRestarted) {
    FakeStream s;
    s.frames_after_restart = 0;
    open_slot(s);
    BarrenRestartLimit = 0;  // qos_player's setting
    play(100);
    fake.frames_after_restart = 2;  // the file is back
    play(2);
    EXPECT_NE(MpegImg[0].more_frames, 0);
}

TEST_F(PlayerRestarts, DrawBoxGivesUpOnABarrenStreamWithinOneCall) {
    FakeStream s;
    s.frames_per_pass = 0;
    open_slot(s);
    BarrenRestartLimit = 0;
    EXPECT_EXIT(DrawBox(), ::testing::ExitedWithCode(1), "yields no frame");
}

TEST_F(PlayerCore, DrawBoxTexturesTheBoxWithTheNewestFrame) {
    FakeStream s;
    s.width = 64;
    s.height = 32;
    s.frames_per_pass = 1;
    open_slot(s);
    memset(&MpegImg[1], 0, sizeof MpegImg[1]);
    DrawBox();
    EXPECT_EQ(MpegImg[0].more_frames, 1);
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(ApplyTexture, 0);
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    // The next call finds the end, restarts and uploads the first frame again.
    DrawBox();
    DrawBox();
    EXPECT_EQ(MpegImg[0].more_frames, 1);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(PlayerCore, PointerDragSetsTheBoxAngles) {
    MouseMotion(30, 40);
    EXPECT_EQ(lastx, 30.0f);
    EXPECT_EQ(lasty, 40.0f);
}

namespace {
int reported = -1;
void record_level() {
    reported = timing.frame_count;
    timing = tzero;
}
}  // namespace

TEST_F(PlayerCore, LevelClosesAtTheFirstRestartWithSixtyFramesOrMore) {
    struct Case {
        int per_pass, frames;
    };
    for (Case c : {Case{25, 75}, Case{60, 60}, Case{61, 61}, Case{100, 100}, Case{1, 60}}) {
        SCOPED_TRACE(c.per_pass);
        FakeStream s;
        s.width = 32;
        s.height = 16;
        s.frames_per_pass = c.per_pass;
        open_slot(s);
        timing = tzero;
        reported = -1;
        int calls = 0;
        while (reported < 0 && calls < 10000) {
            TimedFrame(record_level);
            calls++;
        }
        EXPECT_EQ(reported, c.frames);
        // One call per frame, one per end of the stream found, one that closes.
        EXPECT_EQ(calls, c.frames + c.frames / c.per_pass + 1);
        // The call that closed the level went on to time the next pass's first frame.
        EXPECT_EQ(timing.frame_count, 1);
    }
}

TEST(FrameRateReport, FramesOverTotalTimeAndFiniteWhenNoTimeWasMeasured) {
    struct Case {
        int frames;
        double total, rate;
    } cases[] = {{60, 1.5, 40.0}, {75, 0.25, 300.0}, {60, 0.0, 60000.0}};
    for (const Case &c : cases) {
        FrameTiming t = tzero;
        t.frame_count = c.frames;
        t.total_secs = c.total;
        EXPECT_DOUBLE_EQ(FrameRate(t), c.rate) << c.frames << " frames in " << c.total;
    }
}
