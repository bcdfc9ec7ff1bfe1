// qos_player under the real manager: it joins, shows one frame per period,
// shows nothing at level 5, ends with status 0 at the run length, and the
// session leaves no IPC object behind. The window is checked with xwd.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#include "ipc_guard.h"
#include "qos.h"
#include "run_program.h"

using namespace player_test;

namespace {

// `apps` applications with the same table; rows are "rel_cpu rel_benefit period".
void write_app_list(const Scratch &s, double cpu, const std::vector<std::string> &rows,
                    int apps = 1) {
    std::ofstream f(s.dir() / "tavo_app_list");
    f << "Applications: " << apps << "\nMax Benefit: 10\nMax CPU Usage: 1.0\nMax Levels: "
      << rows.size() << "\nData Case: 0\n";
    for (int a = 1; a <= apps; a++) {
        f << "Application " << a << "\nBenefit: 10\nCPU Usage: " << cpu
          << "\nNum Levels: " << rows.size() << "\nlevel rel_cpu rel_benefit period(ms)\n";
        for (size_t i = 0; i < rows.size(); i++) f << i << " " << rows[i] << "\n";
    }
}

// The player draws its first 15 frames once during its start-up, before its
// periods begin (the test stream has 25); the frames it shows in its periods
// are the others.
constexpr int kStartUpFrames = 15;

struct Summary {
    int periods = -1, missed = -1, last_level = -1;
    pid_t pid = -1;
    int status = -1000;
};

// The manager's lines about application 1.
Summary summary(const std::string &out) {
    Summary s;
    std::smatch m;
    if (std::regex_search(out, m,
                          std::regex(R"(Application 1: (\d+) periods, (\d+) missed, .*last level (\d+))"))) {
        s.periods = std::stoi(m[1]);
        s.missed = std::stoi(m[2]);
        s.last_level = std::stoi(m[3]);
    }
    if (std::regex_search(out, m, std::regex(R"(Application 1 \(process (\d+)\) ended with status (\d+))"))) {
        s.pid = std::stoi(m[1]);
        s.status = std::stoi(m[2]);
    }
    return s;
}

// Frames a player shows in its first `calls` frame callbacks that got a level
// other than 5 from a 25-frame stream: every 26th call finds the end.
int frames_in(int calls) { return calls - calls / 26; }

uint32_t be32(const std::string &s, size_t at) {
    const unsigned char *p = (const unsigned char *)s.data() + at;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// An xwd dump of a true-colour window (32 bits a pixel) as a bottom-up picture.
Picture read_xwd(const fs::path &path) {
    Picture pic;
    std::string s = read_file(path);
    if (s.size() < 100) return pic;
    uint32_t header = be32(s, 0), width = be32(s, 16), height = be32(s, 20), order = be32(s, 28),
             bpp = be32(s, 44), stride = be32(s, 48), ncolors = be32(s, 76);
    uint32_t mask[3] = {be32(s, 56), be32(s, 60), be32(s, 64)};
    size_t data = header + (size_t)ncolors * 12;
    if (bpp != 32 || s.size() < data + (size_t)stride * height) return pic;
    pic.w = width;
    pic.h = height;
    pic.rgb.resize((size_t)width * height * 3);
    for (uint32_t row = 0; row < height; row++)
        for (uint32_t x = 0; x < width; x++) {
            const unsigned char *p = (const unsigned char *)s.data() + data + (size_t)row * stride + x * 4;
            uint32_t v = order == 0 ? (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24
                                    : (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            for (int c = 0; c < 3; c++) {
                uint32_t m = mask[c], shift = 0;
                while (m && !(m & 1)) m >>= 1, shift++;
                uint32_t val = m ? ((v >> shift) & m) * 255 / m : 0;
                pic.rgb[((size_t)(height - 1 - row) * width + x) * 3 + c] = (char)val;
            }
        }
    return pic;
}

// The id of the 200x200 "Qos Player" window nearest to (x, y) on the screen
// (within 60 pixels, which leaves room for a window manager's frame); empty
// when there is none. The other player tests put their windows far away.
std::string player_window_at(int x, int y) {
    FILE *p = popen("xwininfo -root -tree 2>/dev/null", "r");
    if (!p) return "";
    std::string best;
    int best_d = 60 * 60 * 2;
    char line[1024];
    std::regex re(R"((0x[0-9a-fA-F]+) "Qos Player".* 200x200[-+]\d+[-+]\d+ +\+(-?\d+)\+(-?\d+))");
    while (fgets(line, sizeof line, p)) {
        std::cmatch m;
        if (!std::regex_search(line, m, re)) continue;
        int dx = std::stoi(m[2]) - x, dy = std::stoi(m[3]) - y;
        if (dx * dx + dy * dy <= best_d) {
            best_d = dx * dx + dy * dy;
            best = m[1];
        }
    }
    pclose(p);
    return best;
}

class QosPlayer : public ::testing::Test {
protected:
    // Runs decide with the options and run length, starting qos_player on `video`.
    Result session(const std::vector<std::string> &options, const std::string &video,
                   Child *watch = nullptr) {
        std::vector<std::string> argv = {bin("decide")};
        argv.insert(argv.end(), options.begin(), options.end());
        for (auto w : {std::string("--"), bin("qos_player"), video}) argv.push_back(w);
        if (watch) {
            watch->start(scratch, argv);
            return {};
        }
        return run(scratch, argv);
    }
    ipc_guard::IpcGuard guard;
    Scratch scratch;
};

}  // namespace

TEST_F(QosPlayer, ShowsOneFramePerPeriodAndEndsAtTheRunLength) {
    write_app_list(scratch, 0.3, {"1.0 1.0 40000", "0.5 0.5 80000"});
    // DISTRIBUTED with a skip no run reaches: the level stays 0 throughout.
    Child decide;
    session({"-a", "1", "-s", "1000", "-r", "1", "100"}, media("quad25.m1v"), &decide);

    // While it runs, the window shows the 160x128 frame scaled to 200x200.
    // The manager puts application 1's window at (10, 40).
    Picture pic;
    fs::path dump = scratch.dir() / "window.xwd";
    while (decide.running()) {
        std::string id = player_window_at(10, 40);
        std::string xwd = "xwd -silent -id " + id + " -out '" + dump.string() + "' 2>/dev/null";
        if (!id.empty() && system(xwd.c_str()) == 0) {
            pic = read_xwd(dump);
            if (pic.w == 200 && colour_at(pic, 50, 150) == 'R') break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(pic.w, 200) << "no picture of the window while the session ran";
    ASSERT_EQ(pic.h, 200);
    EXPECT_EQ(colour_at(pic, 50, 150), 'R');
    EXPECT_EQ(colour_at(pic, 150, 150), 'G');
    EXPECT_EQ(colour_at(pic, 50, 50), 'B');
    EXPECT_EQ(colour_at(pic, 150, 50), 'W');
    EXPECT_EQ(colour_at(pic, 190, 190), 'G');
    EXPECT_EQ(colour_at(pic, 10, 10), 'B');

    Result r = decide.wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(ipc_guard::any_left());
    EXPECT_NE(r.out.find("qos_player: Calling tavo_init\n"), std::string::npos);
    EXPECT_NE(r.err.find(media("quad25.m1v") +
                         ": Height 128 Width 160 Depth 24 PixelSize 24 Size 61440 BitMapPad 0\n"),
              std::string::npos)
        << r.err;
    Summary s = summary(r.out);
    EXPECT_EQ(s.status, 0) << r.out;
    EXPECT_EQ(s.periods, 100) << r.out;
    EXPECT_EQ(s.last_level, 1);
    // Each call of the frame callback waits out one period; the last call
    // (which may or may not have met its period) ends the run.
    int met = s.periods - s.missed;
    int shown = scratch.swaps(s.pid) - kStartUpFrames;
    EXPECT_GE(shown, frames_in(met - 1)) << "missed " << s.missed;
    EXPECT_LE(shown, frames_in(met)) << "missed " << s.missed;
}

TEST_F(QosPlayer, LevelFiveShowsNothingAndTheRunStillEnds) {
    write_app_list(scratch, 0.3,
                   {"1.0 1.0 40000", "0.8 0.8 40000", "0.6 0.6 40000", "0.4 0.4 40000",
                    "0.2 0.2 40000", "0.0 0.0 40000"});
    Child decide;
    session({"-a", "1", "-s", "1000", "-r", "1", "40"}, media("quad25.m1v"), &decide);
    // As soon as the manager has started the player, put it at level 5 (the
    // manager under DISTRIBUTED, with this skip, never changes it back).
    bool set = false;
    while (!set && decide.running()) {
        int id = shmget(ipc_guard::kShmKey, 0, 0);
        void *seg = id >= 0 ? shmat(id, nullptr, 0) : (void *)-1;
        if (seg != (void *)-1) {
            auto *shared = static_cast<shared_data_t *>(seg);
            if (shared->rdata.application[0].rpid != 0) {
                shared->qdata.application[0].current_level = 5;
                set = true;
            }
            shmdt(seg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(set);
    Result r = decide.wait();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(ipc_guard::any_left());
    Summary s = summary(r.out);
    EXPECT_EQ(s.status, 0) << r.out;
    EXPECT_EQ(s.periods, 40);
    EXPECT_EQ(s.last_level, 6);
    // Frames only in met periods before the change reached the player (if
    // any: the change normally comes before its first period).
    int met_at_0 = 0, at_5 = 0;
    for (const std::string &l : lines(read_file(scratch.dir() / "odata-p0"))) {
        if (l.rfind("L:1,", 0) == 0 && l.find("B:0.00") == std::string::npos) met_at_0++;
        if (l.rfind("L:6,", 0) == 0) at_5++;
    }
    EXPECT_GT(at_5, 30);
    int shown = scratch.swaps(s.pid) - kStartUpFrames;
    EXPECT_LE(shown, met_at_0);
    EXPECT_GE(shown, met_at_0 - 1);
}

// Three players start together on the one processor of the session. Each
// one's start-up (window, GL context, first frame) must not be counted as
// missed periods, neither its own nor the others': the periods begin when all
// are ready. The frames themselves are cheap, so later misses are rare too.
TEST_F(QosPlayer, StartUpIsNotCountedAsMissedPeriods) {
    write_app_list(scratch, 0.1, {"1.0 1.0 40000", "0.0 0.0 40000"}, 3);
    // DISTRIBUTED with a skip no run reaches and raising off: every player
    // stays at level 0.
    Result r = session({"-a", "1", "-s", "1000", "-l", "-1", "-r", "1", "30"}, media("quad25.m1v"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Session begins: 3 application(s) ready"), std::string::npos) << r.out;
    for (int app = 0; app < 3; app++) {
        std::vector<std::string> recs =
            lines(read_file(scratch.dir() / ("odata-p" + std::to_string(app))));
        ASSERT_EQ(recs.size(), 30u) << "application " << app + 1;
        int missed = 0;
        for (int k = 0; k < 10; k++) missed += recs[k].find("B:0.00") != std::string::npos;
        EXPECT_LE(missed, 1) << "application " << app + 1 << ", first records:\n"
                             << recs[0] << "\n" << recs[1] << "\n" << recs[2];
    }
    EXPECT_FALSE(ipc_guard::any_left());
}

TEST_F(QosPlayer, UnreadableVideoEndsThePlayerWithStatusOne) {
    write_app_list(scratch, 0.3, {"1.0 1.0 40000"});
    std::string missing = (scratch.dir() / "no-such.m1v").string();
    Result r = session({"-a", "1", "10"}, missing);
    EXPECT_NE(r.err.find("OpenMPEG on " + missing + " failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(summary(r.out).status, 1) << r.out;
    EXPECT_FALSE(ipc_guard::any_left());
}

// Started by hand while no manager runs: the player says so, opens no
// window, ends with -1 and leaves no IPC object behind.
TEST_F(QosPlayer, StartedWithoutAManagerSaysSoAndLeavesNothing) {
    write_app_list(scratch, 0.3, {"1.0 1.0 40000"});
    pid_t pid;
    Result r = run(scratch, {bin("qos_player"), media("quad25.m1v"), "0", "0", "--", "-p", "0"}, {},
                   &pid);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("[tavo_init]: no QoS manager is running"), std::string::npos) << r.out;
    EXPECT_EQ(scratch.swaps(pid), -1) << "no window before the join";
    EXPECT_FALSE(ipc_guard::any_left());
}
