// Runs a program of the build as a real child process for the player tests:
// own process group (so its own children go with it), output to files, a
// generous time limit, and the frame probe preloaded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PLAYER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLAYER_TEST_ASAN 1
#endif
#endif

namespace player_test {

namespace fs = std::filesystem;

inline std::string bin(const std::string &name) { return std::string(QOS_BIN_DIR) + "/" + name; }
inline std::string media(const std::string &name) {
    return std::string(QOS_SOURCE_DIR) + "/media/" + name;
}

inline std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    int status = -1000;  // exit status, or -signal, or -1000 when it had to be killed
    std::string out, err;
};

// A scratch directory that is the children's working directory and the probe's
// output directory; removed at the end.
class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/player-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path &dir() const { return dir_; }

    // Frames shown by the process with this id (-1 when it wrote no count).
    int swaps(pid_t pid) const {
        std::string s = read_file(dir_ / ("swaps-" + std::to_string(pid)));
        return s.empty() ? -1 : atoi(s.c_str());
    }
    // Every count written, one per player process.
    std::vector<int> all_swaps() const {
        std::vector<int> v;
        for (auto &e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind("swaps-", 0) == 0)
                v.push_back(atoi(read_file(e.path()).c_str()));
        return v;
    }

private:
    fs::path dir_;
};

class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { kill_all(); }

    // Starts argv in `scratch`'s directory with the extra environment words.
    void start(const Scratch &scratch, const std::vector<std::string> &argv,
               const std::vector<std::pair<std::string, std::string>> &env = {}) {
        out_ = scratch.dir() / ".stdout";
        err_ = scratch.dir() / ".stderr";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (chdir(scratch.dir().c_str()) != 0) _exit(120);
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            setenv("PLAYER_PROBE_DIR", scratch.dir().c_str(), 1);
            std::string preload = SWAP_PROBE;
#ifdef PLAYER_TEST_ASAN
            // Kept loaded to the end, the GL driver's allocations carry its
            // name and match the GL suppressions of the leak checker.
            const char *driver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";
            if (access(driver, R_OK) == 0) preload += std::string(":") + driver;
#endif
            setenv("LD_PRELOAD", preload.c_str(), 1);
            for (auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            finish(st);
            return false;
        }
        return true;
    }

    // Waits for the end (killing the whole group after `secs`).
    Result wait(double secs = 240.0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
        while (running()) {
            if (std::chrono::steady_clock::now() > end) {
                kill_all();
                result_.status = -1000;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result_.out = read_file(out_);
        result_.err = read_file(err_);
        return result_;
    }

    void kill_all() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        int st;
        if (waitpid(pid_, &st, 0) == pid_) finish(st);
        // Reap nothing else: the group's other members are the child's own
        // children, which it (or init) reaps.
        pid_ = -1;
    }

private:
    void finish(int st) {
        if (WIFEXITED(st))
            result_.status = WEXITSTATUS(st);
        else if (WIFSIGNALED(st))
            result_.status = -WTERMSIG(st);
        kill(-pid_, SIGKILL);  // stragglers of the group
        pid_ = -1;
    }

    pid_t pid_ = -1;
    fs::path out_, err_;
    Result result_;
};

// Runs a program to its end.
inline Result run(const Scratch &scratch, const std::vector<std::string> &argv,
                  const std::vector<std::pair<std::string, std::string>> &env = {},
                  pid_t *pid = nullptr) {
    Child c;
    c.start(scratch, argv, env);
    if (pid) *pid = c.pid();
    return c.wait();
}

// Splits output into lines (without their newlines).
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// A PPM picture as the probe saves it.
struct Picture {
    int w = 0, h = 0;
    std::string rgb;  // bottom row first
    // Colour at (x, y), y counted from the bottom.
    void at(int x, int y, int c[3]) const {
        const unsigned char *p = (const unsigned char *)rgb.data() + ((size_t)y * w + x) * 3;
        for (int i = 0; i < 3; i++) c[i] = p[i];
    }
};

// The colour a 7x7 patch around (x, y) averages to, as a letter: R, G, B
// (the channel clearly ahead), W (white), K (black), ? (anything else). The
// decoder's output is dithered, so single pixels are not compared.
inline char colour_at(const Picture &pic, int x, int y) {
    int sum[3] = {0, 0, 0}, n = 0;
    for (int dy = -3; dy <= 3; dy++)
        for (int dx = -3; dx <= 3; dx++) {
            int px = x + dx, py = y + dy;
            if (px < 0 || py < 0 || px >= pic.w || py >= pic.h) continue;
            int c[3];
            pic.at(px, py, c);
            for (int i = 0; i < 3; i++) sum[i] += c[i];
            n++;
        }
    if (n == 0) return '?';
    int r = sum[0] / n, g = sum[1] / n, b = sum[2] / n;
    if (r > 180 && g > 180 && b > 180) return 'W';
    if (r < 30 && g < 30 && b < 30) return 'K';
    if (r > g + 60 && r > b + 60) return 'R';
    if (g > r + 60 && g > b + 60) return 'G';
    if (b > r + 60 && b > g + 60) return 'B';
    return '?';
}

inline Picture read_ppm(const fs::path &p) {
    Picture pic;
    std::string s = read_file(p);
    int maxval = 0, n = 0;
    if (sscanf(s.c_str(), "P6 %d %d %d%n", &pic.w, &pic.h, &maxval, &n) == 3 && n > 0)
        pic.rgb = s.substr(n + 1);
    if (pic.rgb.size() != (size_t)pic.w * pic.h * 3) pic.w = pic.h = 0;
    return pic;
}

}  // namespace player_test
