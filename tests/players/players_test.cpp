// The measuring players and the common start-up, run as real programs in real
// windows: usage and exit statuses, one report per pass set, the seven sizes
// of scale_sweep, and the picture the window shows.
#include <gtest/gtest.h>

#include <regex>

#include "run_program.h"

using namespace player_test;

namespace {

const char *kUsage = "qos_player usage: qos_player filename x_position y_position\n";

// Windows of these tests stay off the corner where the manager places
// qos_player windows, which the qos_player test captures.

// The frame-rate report, with or without the level prefix.
const std::string kReport =
    R"(\d+ Frames, Min = [ \d]\d?\.\d\d Sec, Max = [ \d]\d?\.\d\d Sec, \d+\.\d{5} Frames/Sec)";

class EveryPlayer : public ::testing::TestWithParam<const char *> {};

}  // namespace

TEST_P(EveryPlayer, TooFewArgumentsPrintTheUsageLineAndExitMinusOne) {
    Scratch s;
    for (auto args : {std::vector<std::string>{}, {media("quad25.m1v")},
                      {media("quad25.m1v"), "10"}}) {
        args.insert(args.begin(), bin(GetParam()));
        Result r = run(s, args);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.status, 255);
    }
}

TEST_P(EveryPlayer, OverlongFileNameIsRefusedWithoutOverflow) {
    Scratch s;
    Result r = run(s, {bin(GetParam()), std::string(1024, 'v'), "0", "0", "--", "-p", "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("file name of 1024 characters is too long (at most 1023)"),
              std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Players, EveryPlayer,
                         ::testing::Values("scale_sweep", "pace_probe", "qos_player"));

class MeasuringPlayer : public ::testing::TestWithParam<const char *> {};

TEST_P(MeasuringPlayer, UnreadableVideoExitsWithStatusOne) {
    Scratch s;
    std::string missing = (s.dir() / "no-such.m1v").string();
    Result r = run(s, {bin(GetParam()), missing, "0", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "OpenMPEG on " + missing + " failed\n");
    EXPECT_EQ(r.out, "");
}

TEST_P(MeasuringPlayer, StreamWithoutPicturesEndsWithStatusOne) {
    Scratch s;
    std::ofstream(s.dir() / "empty.m1v") << "no video here";
    Result r = run(s, {bin(GetParam()), (s.dir() / "empty.m1v").string(), "0", "0"});
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Players, MeasuringPlayer, ::testing::Values("scale_sweep", "pace_probe"));

TEST(PaceProbe, TwentyFiveFramePassesGiveOneReportOfSeventyFiveFrames) {
    Scratch s;
    pid_t pid;
    Result r = run(s, {bin("pace_probe"), media("quad25.m1v"), "1300", "820"}, {}, &pid);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(out[0], std::regex(kReport))) << out[0];
    EXPECT_EQ(out[0].rfind("75 Frames, ", 0), 0u) << out[0];
    // The untimed first frame, the report, one more frame, then the end.
    EXPECT_EQ(s.swaps(pid), 77);
}

// The window's start-up (here a first draw and a first swap made 300 ms
// slower) stays out of the timed frames: no frame of a report takes that long.
TEST(MeasuringPlayers, StartUpIsNotTimed) {
    struct Case {
        const char *player;
        size_t report_line;
    } cases[] = {{"pace_probe", 0}, {"scale_sweep", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.player);
        Scratch s;
        Result r = run(s, {bin(c.player), media("quad25.m1v"), "1300", "820"},
                       {{"PLAYER_SLOW_START_MS", "300"}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out = lines(r.out);
        ASSERT_GT(out.size(), c.report_line) << r.out;
        std::smatch m;
        const std::string &rep = out[c.report_line];
        ASSERT_TRUE(std::regex_search(rep, m, std::regex("(\\d+) Frames, .*Max = *([0-9.]+) Sec")))
            << rep;
        EXPECT_EQ(m[1], "75") << rep;
        EXPECT_LT(std::stod(m[2]), 0.25) << rep;
    }
}

TEST(PaceProbe, WindowShowsTheDecodedFrameScaledToIt) {
    Scratch s;
    pid_t pid;
    Result r = run(s, {bin("pace_probe"), media("quad25.m1v"), "1300", "820"},
                   {{"PLAYER_SNAPSHOT_AT", "10"}}, &pid);
    ASSERT_EQ(r.status, 0) << r.err;
    Picture pic = read_ppm(s.dir() / ("snap-" + std::to_string(pid) + ".ppm"));
    ASSERT_EQ(pic.w, 200);
    ASSERT_EQ(pic.h, 200);
    // The 160x128 frame (red, green over blue, white) fills the 200x200
    // window: its quadrants meet at the window's middle.
    struct Probe {
        int x, y;  // y from the bottom
        char colour;
    } probes[] = {
        {50, 150, 'R'}, {150, 150, 'G'}, {50, 50, 'B'},  {150, 50, 'W'},  {92, 190, 'R'},
        {108, 190, 'G'}, {10, 108, 'R'}, {10, 92, 'B'},  {190, 10, 'W'},
    };
    for (const Probe &p : probes)
        EXPECT_EQ(colour_at(pic, p.x, p.y), p.colour) << "at " << p.x << "," << p.y;
}

TEST(ScaleSweep, SevenSizesEachWithItsReportInOrder) {
    Scratch s;
    pid_t pid;
    Result r = run(s, {bin("scale_sweep"), media("quad25.m1v"), "1200", "800"}, {}, &pid);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 14u) << r.out;
    for (int level = 0; level < 7; level++) {
        int side = 350 - 50 * level;
        EXPECT_EQ(out[2 * level], "scale_sweep: Changing size to " + std::to_string(side) + " x " +
                                      std::to_string(side));
        const std::string &rep = out[2 * level + 1];
        EXPECT_TRUE(std::regex_match(rep, std::regex("Level \\d: " + kReport))) << rep;
        EXPECT_EQ(rep.rfind("Level " + std::to_string(level) + ": 75 Frames, ", 0), 0u) << rep;
    }
    EXPECT_EQ(s.swaps(pid), 1 + 7 * 75 + 1);
}

TEST(ScaleSweep, PictureTakesTheLevelSizeInTheLowerLeftCorner) {
    Scratch s;
    pid_t pid;
    // Swap 1 is the untimed first frame; swap 77 (frame 76) is the first of
    // level 1, still drawn at 350; swap 100 is at 300.
    Result r = run(s, {bin("scale_sweep"), media("quad25.m1v"), "1200", "800"},
                   {{"PLAYER_SNAPSHOT_AT", "100"}}, &pid);
    ASSERT_EQ(r.status, 0) << r.err;
    Picture pic = read_ppm(s.dir() / ("snap-" + std::to_string(pid) + ".ppm"));
    ASSERT_EQ(pic.w, 350);
    ASSERT_EQ(pic.h, 350);
    EXPECT_EQ(colour_at(pic, 10, 290), 'R');   // top left of the picture
    EXPECT_EQ(colour_at(pic, 290, 10), 'W');   // its bottom right
    EXPECT_EQ(colour_at(pic, 140, 160), 'R');  // its middle, 150 at this size
    EXPECT_EQ(colour_at(pic, 160, 160), 'G');
    for (auto xy : {std::pair<int, int>{320, 320}, {320, 10}, {10, 320}})  // cleared
        EXPECT_EQ(colour_at(pic, xy.first, xy.second), 'K') << xy.first << "," << xy.second;
}
