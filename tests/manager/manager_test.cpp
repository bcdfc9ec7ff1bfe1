// Tests of the QoS manager program with the synthetic application, built once
// per layout: `decide` with synth_app_ap, `decide_std` with synth_app_std.
// Every test runs real processes on the real IPC keys and checks what the
// session leaves: the manager's output, the record files, the exit status,
// and that no IPC object and no application is left behind.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ipc_guard.h"
#include "manager.h"
#include "qos.h"
#include "session_util.h"

namespace {

using namespace session_util;

#ifdef QOS_ADAPTIVE_BUILD
constexpr bool kAdaptive = true;
const std::string kManager = QOS_BIN_DIR "/decide";
const std::string kSynth = QOS_BIN_DIR "/synth_app_ap";
#else
constexpr bool kAdaptive = false;
const std::string kManager = QOS_BIN_DIR "/decide_std";
const std::string kSynth = QOS_BIN_DIR "/synth_app_std";
#endif
const std::string kScorer = QOS_BIN_DIR "/run_scorer";

// Two applications with 4 levels at 20 ms. Application 1 declares 0.6 CPU and
// benefit 10, application 2 0.3 CPU and benefit 2; the lowest level keeps a
// benefit above 0 so that a 0.00 in a record line marks a missed period.
const char *const kAppList =
    "Applications: 2\nMax Benefit: 10\nMax CPU Usage: 1.0\nMax Levels: 4\nData Case: 0\n"
    "Application 1\nBenefit: 10\nCPU Usage: 0.6\nNum Levels: 4\n"
    "level rel_cpu rel_benefit period(ms)\n"
    "1 1.0 1.0 20000\n2 0.5 0.7 20000\n3 0.25 0.4 20000\n4 0.05 0.1 20000\n"
    "Application 2\nBenefit: 2\nCPU Usage: 0.3\nNum Levels: 4\n"
    "level rel_cpu rel_benefit period(ms)\n"
    "1 1.0 1.0 20000\n2 0.5 0.7 20000\n3 0.25 0.4 20000\n4 0.05 0.1 20000\n";

// Job costs (microseconds per level) that follow the declared CPU: together
// 112% of the processor at level 0.
const std::string kCosts = "15000,7500,3750,750/7500,3750,1900,400";

struct Session {
    int status = -1;  // exit status; -1 when killed
    int signal = 0;
    std::string out, err;
};

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qos_manager_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write_file("tavo_app_list", kAppList);
        // Applications orphaned by a killed manager come to this process to be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    static void reap_orphans() {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    void TearDown() override {
        stop_burners();
        for (pid_t p : groups_) {
            kill(-p, SIGKILL);
            while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        usleep(100000);
        reap_orphans();
        std::system(("rm -rf " + dir_).c_str());
    }

    void write_file(const std::string &name, const std::string &text) {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }

    // The run length operand for about `periods` periods of 20 ms.
    static std::string run_length(int periods) {
        if (kAdaptive) return std::to_string(periods);
        char t[32];
        snprintf(t, sizeof t, "%.2f", periods * 0.02);
        return t;
    }

    // Starts the manager in the test folder, in a process group of its own
    // (so that teardown can end it with every application), on processor
    // cpu_ when one is chosen (the manager binds the session to the highest
    // processor it may use), with the stop signals at their defaults as a
    // terminal starts it (one started with SIGHUP ignored keeps it so).
    pid_t start(const std::vector<std::string> &args) {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            for (int sig : {SIGHUP, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
            if (cpu_ >= 0 && !bind_to(cpu_)) _exit(126);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            if (!freopen("stdout", "w", stdout) || !freopen("stderr", "w", stderr)) _exit(126);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(kManager.c_str()));
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid, pid);
        groups_.push_back(pid);
        return pid;
    }

    // Waits for the manager's end, calling each_poll every 50 ms meanwhile.
    Session wait(pid_t pid, int timeout_s = 120, const std::function<void()> &each_poll = nullptr) {
        Session s;
        int st = 0;
        for (int waited = 0;; waited++) {
            if (waitpid(pid, &st, WNOHANG) == pid) break;
            if (each_poll) each_poll();
            if (waited >= timeout_s * 20) {
                kill(-pid, SIGKILL);
                waitpid(pid, &st, 0);
                ADD_FAILURE() << "the manager did not end within " << timeout_s << " s";
                break;
            }
            usleep(50000);
        }
        // Nothing of the session may outlive it.
        reap_orphans();
        EXPECT_EQ(kill(-pid, 0), -1) << "a process of the session is still running";
        kill(-pid, SIGKILL);
        for (auto it = groups_.begin(); it != groups_.end(); ++it)
            if (*it == pid) {
                groups_.erase(it);
                break;
            }
        if (WIFEXITED(st)) s.status = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
        s.out = slurp(dir_ + "/stdout");
        s.err = slurp(dir_ + "/stderr");
        return s;
    }

    Session run(const std::vector<std::string> &args, int timeout_s = 120) {
        return wait(start(args), timeout_s);
    }

    // Session arguments: options, run length, then the synthetic application.
    std::vector<std::string> session(std::vector<std::string> options, int periods,
                                     const std::string &costs = kCosts) {
        options.push_back(run_length(periods));
        options.insert(options.end(), {"--", kSynth, costs});
        return options;
    }

    std::vector<Record> records(int app) { return read_record_file(dir_ + "/odata-p" + std::to_string(app)); }

    static bool bind_to(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }

    // A process that burns processor `cpu` until the test ends.
    void start_burner(int cpu) {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (!bind_to(cpu)) _exit(126);
            for (volatile unsigned long n = 0;; n++) {
            }
        }
        setpgid(pid, pid);
        burners_.push_back(pid);
    }

    void stop_burners() {
        for (pid_t p : burners_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        burners_.clear();
    }

    std::string dir_;
    int cpu_ = -1;
    std::vector<pid_t> groups_, burners_;
    ipc_guard::IpcGuard guard_;
};

// The "App N: level a -> b" lines the manager printed after its steps, with
// the step kind ('L' lowering, 'R' raise).
struct Change {
    char kind;
    int app, from, to;
};
std::vector<Change> changes(const std::string &out) {
    std::vector<Change> v;
    char kind = '?';
    for (const std::string &l : lines_of(out)) {
        Change c;
        if (l.rfind("Lowering after", 0) == 0) kind = 'L';
        if (l.rfind("Raising", 0) == 0) kind = 'R';
        if (sscanf(l.c_str(), "App %d: level %d -> %d", &c.app, &c.from, &c.to) == 3) {
            c.kind = kind;
            v.push_back(c);
        }
    }
    return v;
}

// The processor this test may use that was idle the longest over a moment,
// by the kernel's count that the manager reads.
int least_busy_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<uint64_t> before(CPU_SETSIZE, 0), after(CPU_SETSIZE, 0);
    for (std::vector<uint64_t> *v : {&before, &after}) {
        if (v == &after) usleep(300000);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) idle_read_ticks("/proc/stat", c, &(*v)[c]);
    }
    int best = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set) && (best < 0 || after[c] - before[c] > after[best] - before[best])) best = c;
    return best;
}

int count_lines_starting(const std::string &out, const std::string &prefix) {
    int n = 0;
    for (const std::string &l : lines_of(out)) n += l.rfind(prefix, 0) == 0;
    return n;
}

// ---------------------------------------------------------------------------

TEST_F(Manager, DistributedApplicationsLowerThemselves) {
    Session s = run(session({"-a", "1", "-s", "1", "-r", "1"}, 60));
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_FALSE(ipc_guard::any_left());
    EXPECT_EQ(count_lines_starting(s.out, "Lowering"), 0) << "the manager lowers nothing";
    int total_drops = 0;
    for (int app = 0; app < 2; app++) {
        SCOPED_TRACE("application " + std::to_string(app + 1));
        std::vector<Record> recs = records(app);
        ASSERT_FALSE(recs.empty());
        int raises, drops;
        expect_distributed_levels(recs, 0, 4, 1, -1.0f, &raises, &drops);
        total_drops += drops;
    }
    EXPECT_GE(total_drops, 1) << "112% of the processor at level 0 misses";
}

// Under FAIR, OPTIMAL and CONSTRAINED OPTIMAL the manager answers posted
// misses; the first lowering picks the application each rule names.
TEST_F(Manager, MissesLowerTheApplicationTheRuleChooses) {
    struct Case {
        std::vector<std::string> options;
        int first_lowered;  // application number, from 1
        bool one_step;      // each lowering moves one application one level down
    } const cases[] = {
        {{"-a", "2", "-o", "1"}, 1, true},  // FAIR EVEN: the larger CPU usage
        {{"-a", "2", "-o", "2"}, 2, true},  // FAIR PROPORTIONAL: CPU per benefit 0.15 over 0.06
        {{"-a", "3"}, 2, false},            // OPTIMAL: keeps application 1's benefit
        {{"-a", "4", "-o", "1"}, 2, true},  // CONSTRAINED OPTIMAL: the smaller loss
        {{"-a", "2", "-s", "2"}, 1, true},  // FAIR, three misses per step
    };
    for (const Case &c : cases) {
        std::string name;
        for (auto &o : c.options) name += o + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-r", "1"});
        Session s = run(session(options, 60));
        ASSERT_EQ(s.status, 0) << s.out << s.err;
        EXPECT_FALSE(ipc_guard::any_left());

        std::vector<Change> ch = changes(s.out);
        ASSERT_FALSE(ch.empty()) << s.out;
        EXPECT_EQ(ch[0].kind, 'L');
        EXPECT_EQ(ch[0].app, c.first_lowered);
        EXPECT_EQ(ch[0].from, 1);
        EXPECT_EQ(ch[0].to, 2);
        for (const Change &x : ch) {
            // OPTIMAL may trade a level of one application for another's.
            if (x.kind == 'L' && c.one_step) {
                EXPECT_EQ(x.to, x.from + 1);
            }
        }

        // Each lowering step answers skip + 1 posted misses.
        int skip = c.options.size() > 2 && c.options[2] == "-s" ? 2 : 0;
        int misses = count_misses(records(0)) + count_misses(records(1));
        int steps = count_lines_starting(s.out, "Lowering after");
        EXPECT_GE(steps, 1);
        EXPECT_LE(steps * (skip + 1), misses);
    }
}

TEST_F(Manager, RaisesComeBackWhenTheProcessorFreesUp) {
    // Together 135% of the processor: FAIR lowers application 1, the larger
    // consumer. Application 2 leaves after 25 jobs, and not before application
    // 1 has been lowered; then application 1 alone (10% of the processor at
    // level 2, 75% at level 1) leaves the processor free, and FAIR raises it
    // back at the first measure that finds the 30% of idle time its step
    // declares. The idle time is the processor's, whatever runs on it: so the
    // session runs on the processor that other work left idlest, and a
    // session without the raise fails when the processor was in fact mostly
    // idle (by the kernel's count the manager reads) from application 2's
    // departure to the session's end. On a machine too busy for that (three
    // sessions in a row) no raise is due, and the test says so instead.
    double idle_after = 0.0;
    for (int attempt = 1; attempt <= 3; attempt++) {
        SCOPED_TRACE("session " + std::to_string(attempt));
        cpu_ = least_busy_cpu();
        uint64_t ticks_left = 0, ticks_end = 0;
        double ms_left = -1.0;
        Session s = wait(start(session({"-a", "2", "-r", "1"}, 110, "15000,2000,1000,500/12000@25^1")), 120,
                         [&] {
                             if (ms_left < 0.0 &&
                                 slurp(dir_ + "/stdout").find("Application 2 (process") != std::string::npos &&
                                 idle_read_ticks("/proc/stat", cpu_, &ticks_left) == IDLE_READ)
                                 ms_left = now_ms();
                         });
        double ms_end = now_ms();
        ASSERT_EQ(idle_read_ticks("/proc/stat", cpu_, &ticks_end), IDLE_READ);
        ASSERT_EQ(s.status, 0) << s.out << s.err;
        size_t left = s.out.find("Application 2 (process");
        ASSERT_NE(left, std::string::npos) << s.out;
        ASSERT_GT(ms_left, 0.0);
        bool lowered = false, raised_after = false;
        for (const Change &x : changes(s.out.substr(0, left))) lowered = lowered || (x.kind == 'L' && x.app == 1);
        for (const Change &x : changes(s.out.substr(left))) raised_after = raised_after || (x.kind == 'R' && x.app == 1);
        EXPECT_TRUE(lowered) << s.out;
        if (raised_after) return;
        // Without the raise, application 1 kept its low level to the end.
        idle_after = (double)(ticks_end - ticks_left) / sysconf(_SC_CLK_TCK) / ((ms_end - ms_left) / 1000.0);
        if (idle_after >= 0.5) {
            ADD_FAILURE() << "no raise, with processor " << cpu_ << " idle " << idle_after << "\n" << s.out;
            return;
        }
    }
    GTEST_SKIP() << "processor " << cpu_ << " was busy with other work after application 2 left (idle "
                 << idle_after << " in the last of three sessions): no raise was due";
}

// Another program's load on the session's processor is load: with a process
// burning that processor the whole time, the processor is never idle, so no
// algorithm raises a level, however little CPU the session itself gets.
TEST_F(Manager, OtherLoadOnTheSessionsProcessorIsNotIdle) {
    for (const char *algorithm : {"2", "3", "4"}) {
        SCOPED_TRACE(std::string("-a ") + algorithm);
        cpu_ = least_busy_cpu();
        start_burner(cpu_);
        Session s = run(session({"-a", algorithm, "-r", "1"}, 110, "15000,7500,3750,750/12000@25^1"));
        stop_burners();
        ASSERT_EQ(s.status, 0) << s.out << s.err;
        EXPECT_NE(s.out.find("Session runs on processor " + std::to_string(cpu_) + "\n"), std::string::npos)
            << s.out;
        EXPECT_EQ(count_lines_starting(s.out, "Raising"), 0) << s.out;
        // The lowering steps show the processor as busy too, where their
        // intervals are long enough to tell.
        EXPECT_GE(count_lines_starting(s.out, "Lowering after"), 1) << s.out;
        for (const std::string &l : lines_of(s.out)) {
            int misses;
            float idle;
            if (sscanf(l.c_str(), "Lowering after %d missed period(s), idle %f", &misses, &idle) == 2) {
                EXPECT_LE(idle, 0.15f) << l;
            }
        }
        EXPECT_FALSE(ipc_guard::any_left());
    }
}

TEST_F(Manager, RecordFilesAreScoredLikeTheSummary) {
    Session s = run(session({"-a", "2", "-r", "1"}, 40));
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    for (int app = 0; app < 2; app++) {
        SCOPED_TRACE("application " + std::to_string(app + 1));
        std::string file = dir_ + "/odata-p" + std::to_string(app);
        std::vector<Record> recs = records(app);
        if (kAdaptive) {
            EXPECT_EQ(recs.size(), 40u);
        }
        ASSERT_FALSE(recs.empty());
        for (const std::string &l : lines_of(slurp(file)))
            EXPECT_NE(l.find(", P: 20000"), std::string::npos) << l;

        FILE *p = popen((kScorer + " " + file).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[128] = {0};
        ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
        EXPECT_EQ(pclose(p), 0);
        float b, i;
        ASSERT_EQ(sscanf(buf, "B:%f, I:%f", &b, &i), 2) << buf;

        char want[64];
        snprintf(want, sizeof want, "Application %d: %d periods, %d missed,", app + 1,
                 kAdaptive ? 40 : (int)recs.size(), count_misses(recs));
        size_t at = s.out.find(want);
        ASSERT_NE(at, std::string::npos) << want << "\n" << s.out;
        if (kAdaptive) {
            // The manager wrote the file from the records it summarised.
            snprintf(want, sizeof want, "mean benefit %.2f, instability %.5f", b, i);
            EXPECT_NE(s.out.find(want, at), std::string::npos) << want << "\n" << s.out;
        }
    }
}

// The adaptive build's manager writes the record files itself: a file that
// cannot be written in full is named with the error, and the session fails.
TEST_F(Manager, RecordFilesThatCannotBeWrittenFailTheSession) {
    if (!kAdaptive) GTEST_SKIP() << "the standard build's applications write their own records";
    struct Case {
        const char *setup;  // shell command run in the test folder
        const char *message;
        int written;        // the application whose file is complete
    } const cases[] = {
        {"ln -s /dev/full odata-p0", "decide: odata-p0: No space left on device", 1},
        {"mkdir odata-p1", "decide: odata-p1: Is a directory", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        std::system(("cd " + dir_ + " && rm -rf odata-p* && " + c.setup).c_str());
        Session s = run(session({"-a", "2", "-r", "1"}, 20));
        EXPECT_EQ(s.signal, 0);
        EXPECT_EQ(s.status, 1) << s.out << s.err;
        EXPECT_NE(s.err.find(c.message), std::string::npos) << s.err;
        EXPECT_EQ(records(c.written).size(), 20u);
        EXPECT_FALSE(ipc_guard::any_left());
    }
}

// The segment as another process sees it: the manager of each build makes a
// segment of that build's size and puts its command line, the parameter file
// and the applications' process ids at the bytes the layout gives them.
TEST_F(Manager, TheSegmentHoldsTheSessionAtItsDocumentedBytes) {
    struct Layout {
        size_t size, qdata, bdata, slot, going, option, num_apps, skip, raise_limit, recording,
            bds_apps, qos_apps;
    };
    const Layout L = kAdaptive ? Layout{52812, 50488, 50792, 28, 24, 8, 12, 32, 36, 48, 60, 24}
                               : Layout{4567064, 4564712, 4565020, 12, 8, 16, 20, 40, 44, 60, 84, 28};
    pid_t mgr = start(session({"-a", "4", "-o", "2", "-s", "3", "-l", "0.5", "-r", "1"}, 100, "1000"));
    const char *seg = nullptr;
    int id = -1;
    auto i32 = [&](size_t at) { int32_t v; memcpy(&v, seg + at, 4); return v; };
    auto f64 = [&](size_t at) { double v; memcpy(&v, seg + at, 8); return v; };
    for (int i = 0; i < 400; i++, usleep(25000)) {
        if (seg == nullptr && (id = shmget(SHARED_DATA_KEY, 0, 0)) >= 0) {
            void *p = shmat(id, nullptr, SHM_RDONLY);
            if (p != (void *)-1) seg = (const char *)p;
        }
        if (seg != nullptr && i32(12 + L.going) == 1 && i32(12 + L.slot + L.going) == 1) break;
    }
    ASSERT_NE(seg, nullptr);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, L.size);
    EXPECT_EQ(i32(12 + L.slot + L.going), 1) << "application 2 runs";
    if (kAdaptive) {
        EXPECT_EQ(i32(0), 100) << "run length";
    }
    const size_t b = L.bdata, app2 = L.bdata + L.bds_apps + 196;
    EXPECT_EQ(i32(b), 4);
    EXPECT_EQ(i32(b + L.option), 2);
    EXPECT_EQ(i32(b + L.num_apps), 2);
    EXPECT_EQ(i32(b + L.skip), 3);
    float limit;
    memcpy(&limit, seg + b + L.raise_limit, 4);
    EXPECT_EQ(limit, 0.5f);
    EXPECT_EQ(i32(b + L.recording), 1);
    EXPECT_EQ(i32(app2), 2) << "benefit";
    EXPECT_EQ(f64(app2 + 4), 0.3) << "cpu_usage";
    EXPECT_EQ(i32(app2 + 12), 4) << "num_levels";
    EXPECT_EQ(f64(app2 + 16 + 8), 0.7) << "relative_benefit[1]";
    EXPECT_EQ(f64(app2 + 88 + 16), 0.25) << "relative_cpu_usage[2]";
    EXPECT_EQ(i32(app2 + 160 + 12), 20000) << "period[3]";
    // Application 2's current values follow its level and table.
    const size_t q2 = L.qdata + L.qos_apps + 28;
    int32_t level = i32(q2);
    ASSERT_GE(level, 0);
    ASSERT_LT(level, 4);
    const double rel_cpu[] = {1.0, 0.5, 0.25, 0.05};
    EXPECT_DOUBLE_EQ(f64(q2 + 4), 0.3 * rel_cpu[level]) << "current_cpu_usage";
    // The process id of application 2, as the manager started it.
    pid_t rpid = i32(12 + L.slot);
    EXPECT_GT(rpid, 0);
    EXPECT_EQ(getpgid(rpid), mgr);
    shmdt(seg);
    kill(mgr, SIGTERM);
    Session s = wait(mgr, 30);
    EXPECT_EQ(s.status, 0) << s.out << s.err;
}

TEST_F(Manager, AKilledApplicationDoesNotStopTheOthers) {
    pid_t mgr = start(session({"-a", "2", "-r", "1"}, 60, "2000/2000"));
    // Wait until application 1 runs, then kill it.
    pid_t victim = 0;
    for (int i = 0; i < 400 && victim == 0; i++) {
        usleep(25000);
        int id = shmget(SHARED_DATA_KEY, 0, 0);
        if (id < 0) continue;
        auto *seg = (shared_data_t *)shmat(id, nullptr, SHM_RDONLY);
        if (seg == (void *)-1) continue;
        if (seg->rdata.application[0].going == 1) victim = seg->rdata.application[0].rpid;
        shmdt(seg);
    }
    ASSERT_GT(victim, 0);
    kill(victim, SIGKILL);
    Session s = wait(mgr);
    // A signal the manager did not send is a failure of the session.
    ASSERT_EQ(s.status, 1) << s.out << s.err;
    EXPECT_NE(s.err.find("1 application(s) failed"), std::string::npos) << s.err;
    EXPECT_NE(s.out.find("Application 1 (process " + std::to_string(victim) + ") killed by signal 9"),
              std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("Application 2 (process"), std::string::npos);
    EXPECT_NE(s.out.find("ended with status 0"), std::string::npos);
    EXPECT_NE(s.out.find("[main]: Normal termination"), std::string::npos);
    if (kAdaptive) {
        EXPECT_EQ(records(1).size(), 60u) << "application 2 ran its whole length";
    }
    EXPECT_FALSE(ipc_guard::any_left());
}

// A session whose applications fail is no success: the manager's status is
// 1 when an application it started ended non-zero or by a signal it did not
// send, and the session is still cleaned up as usual.
TEST_F(Manager, FailingApplicationsFailTheSession) {
    struct Case {
        std::vector<std::string> program;
        const char *how;
    } const cases[] = {
        {{"/bin/false"}, "ended with status 1"},
        {{"/bin/sh", "-c", "exit 3"}, "ended with status 3"},
        {{"/bin/sh", "-c", "kill -SEGV $$"}, "killed by signal 11"},
        // A stop signal fails an application too while the session is not stopping.
        {{"/bin/sh", "-c", "kill -HUP $$"}, "killed by signal 1 (Hangup)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program.back());
        std::vector<std::string> args = {"-a", "2", "-r", "1", run_length(20), "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        Session s = run(args, 30);
        EXPECT_EQ(s.signal, 0);
        EXPECT_EQ(s.status, 1) << s.out << s.err;
        EXPECT_NE(s.out.find("Application 2 (process "), std::string::npos) << s.out;
        EXPECT_NE(s.out.find(c.how), std::string::npos) << s.out;
        EXPECT_NE(s.err.find("decide: 2 application(s) failed"), std::string::npos) << s.err;
        EXPECT_FALSE(ipc_guard::any_left());
    }
}

// An error that ends the session while applications run (here the miss
// semaphore removed under the manager) stops and reaps the applications
// before the segment goes: no crash, a failure status, nothing left behind.
TEST_F(Manager, AnErrorWhileApplicationsRunEndsTheSessionInOrder) {
    for (const char *algorithm : {"2", "3", "4"}) {
        SCOPED_TRACE(std::string("-a ") + algorithm);
        pid_t mgr = start(session({"-a", algorithm}, 100000 / (kAdaptive ? 1 : 50), "1000"));
        bool running = false;
        for (int i = 0; i < 400 && !running; i++) {
            usleep(25000);
            int id = shmget(SHARED_DATA_KEY, 0, 0);
            if (id < 0) continue;
            auto *seg = (shared_data_t *)shmat(id, nullptr, SHM_RDONLY);
            if (seg == (void *)-1) continue;
            running = seg->rdata.application[0].going == 1 && seg->rdata.application[1].going == 1;
            shmdt(seg);
        }
        ASSERT_TRUE(running);
        int miss = semget(MISS_SEM_KEY, 0, 0);
        ASSERT_GE(miss, 0);
        ASSERT_EQ(semctl(miss, 0, IPC_RMID), 0);
        Session s = wait(mgr, 30);
        EXPECT_EQ(s.signal, 0) << s.out << s.err;
        EXPECT_EQ(s.status, 1) << s.out << s.err;
        EXPECT_NE(s.err.find("error waiting on the miss semaphore"), std::string::npos) << s.err;
        EXPECT_NE(s.out.find("QoS recording was off"), std::string::npos) << s.out;  // the report
        EXPECT_FALSE(ipc_guard::any_left());
    }
}

// SIGTERM, and SIGHUP (a closed terminal) as well, end a session in order:
// the applications stopped and reaped, the summary and the records of the
// periods run so far written, status 0, no IPC object left. Sent to the
// whole process group (Ctrl-C at a terminal sends SIGINT so), the signal
// ends the applications too: they were stopped with the session, not failed.
// So were applications that another stop signal ended at the same moment (a
// script passes its SIGTERM on to the manager while its group gets SIGHUP):
// the manager is held stopped with its signal pending until they are dead,
// so that it reaps them only once it knows of the stop.
TEST_F(Manager, StopSignalsEndTheSessionInOrder) {
    struct Case {
        int sig;
        bool with_apps;
        bool group;
        int apps_sig = 0;  // sent to each application while the manager is held
    } const cases[] = {
        {SIGTERM, true, false}, {SIGTERM, false, false}, {SIGHUP, true, false},
        {SIGHUP, false, false}, {SIGINT, true, true},    {SIGTERM, true, true},
        {SIGHUP, true, true},   {SIGTERM, true, false, SIGHUP}, {SIGHUP, true, false, SIGINT},
        {SIGINT, true, false, SIGTERM},
    };
    // The process ids of the running applications, from the segment.
    auto app_pids = [] {
        std::vector<pid_t> pids;
        int id = shmget(SHARED_DATA_KEY, 0, 0);
        auto *seg = id < 0 ? (shared_data_t *)-1 : (shared_data_t *)shmat(id, nullptr, SHM_RDONLY);
        if (seg == (void *)-1) return pids;
        for (int app = 0; app < 2; app++)
            if (seg->rdata.application[app].going == 1) pids.push_back(seg->rdata.application[app].rpid);
        shmdt(seg);
        return pids;
    };
    // A process that has ended and waits to be reaped.
    auto zombie = [](pid_t pid) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.group ? " to the group" : "") +
                     (c.with_apps ? ", with applications" : ", waiting for applications") +
                     (c.apps_sig ? std::string(", ") + strsignal(c.apps_sig) + " to them" : ""));
        std::system(("rm -f " + dir_ + "/odata-p* " + dir_ + "/stdout").c_str());
        // 110 periods of 20 ms: the signal comes in the middle of the run.
        pid_t mgr = c.with_apps ? start(session({"-a", "3", "-r", "1"}, 110, "1000"))
                                : start({"-a", "2", "-r", "1"});
        const char *up = c.with_apps ? "Session begins" : "Session runs on processor";
        for (int i = 0; i < 1200; i++) {
            if (slurp(dir_ + "/stdout").find(up) != std::string::npos) break;
            usleep(25000);
        }
        usleep(300000);
        EXPECT_TRUE(ipc_guard::any_left());
        std::vector<pid_t> pids;
        if (c.apps_sig) {
            pids = app_pids();
            ASSERT_EQ(pids.size(), 2u);
            ASSERT_EQ(kill(mgr, SIGSTOP), 0);
            int st = 0;
            ASSERT_EQ(waitpid(mgr, &st, WUNTRACED), mgr);
            ASSERT_TRUE(WIFSTOPPED(st));
        }
        kill(c.group ? -mgr : mgr, c.sig);
        if (c.apps_sig) {
            for (pid_t p : pids) kill(p, c.apps_sig);
            for (int i = 0; i < 1000 && !(zombie(pids[0]) && zombie(pids[1])); i++) usleep(10000);
            EXPECT_TRUE(zombie(pids[0]) && zombie(pids[1]));
            kill(mgr, SIGCONT);
        }
        Session s = wait(mgr, 30);
        EXPECT_EQ(s.signal, 0);
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        EXPECT_NE(s.out.find("Stopping the session"), std::string::npos) << s.out;
        EXPECT_NE(s.out.find("[main]: Normal termination"), std::string::npos) << s.out;
        EXPECT_FALSE(ipc_guard::any_left());
        if (!c.with_apps) continue;
        EXPECT_EQ(s.err.find("failed"), std::string::npos) << s.err;
        if (c.group) {
            EXPECT_NE(s.out.find("killed by signal " + std::to_string(c.sig) + " (" +
                                 strsignal(c.sig) + "): stopped with the session"),
                      std::string::npos)
                << s.out;
        }
        for (size_t app = 0; app < pids.size(); app++) {
            EXPECT_NE(s.out.find("Application " + std::to_string(app + 1) + " (process " +
                                 std::to_string(pids[app]) + ") killed by signal " +
                                 std::to_string(c.apps_sig) + " (" + strsignal(c.apps_sig) +
                                 "): stopped with the session\n"),
                      std::string::npos)
                << s.out;
        }
        for (int app = 0; app < 2; app++) {
            SCOPED_TRACE("application " + std::to_string(app + 1));
            int periods = 0;
            size_t at = s.out.find("Application " + std::to_string(app + 1) + ": ");
            ASSERT_NE(at, std::string::npos) << s.out;
            sscanf(s.out.c_str() + at, "Application %*d: %d periods", &periods);
            EXPECT_GT(periods, 0);
            EXPECT_LT(periods, 110);
            if (kAdaptive) {
                EXPECT_EQ(records(app).size(), (size_t)periods);
            }
        }
    }
}

TEST_F(Manager, WaitsForApplicationsStartedByHand) {
    pid_t mgr = start({"-a", "2", "-r", "1", run_length(10)});
    for (int i = 0; i < 400; i++) {
        usleep(25000);
        if (slurp(dir_ + "/stdout").find("Session runs on processor") != std::string::npos) break;
    }
    // Application 2 joins by hand and runs its length.
    std::string cmd = "cd " + dir_ + " && " + kSynth + " 1000 0 0 -- -p 1" +
                      (kAdaptive ? "" : " -t " + run_length(10)) + " > app.out 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_NE(slurp(dir_ + "/app.out").find("[2: tavo_exit]: Normal termination"), std::string::npos);
    usleep(300000);
    EXPECT_EQ(kill(mgr, 0), 0) << "the manager waits on";
    kill(mgr, SIGINT);
    Session s = wait(mgr, 30);
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("Application 2: "), std::string::npos) << s.out;
    EXPECT_FALSE(ipc_guard::any_left());
}

// One application slot, one process: an application started by hand on a
// number that the manager's own application runs under, or on one that
// another application started by hand at the same moment took, is refused
// naming the slot; the session's records are those of the one that runs.
TEST_F(Manager, ASecondApplicationOnOneSlotIsRefused) {
    const std::string held = "[tavo_init]: the slot of application 1 (-p 0) is held by process ";
    auto by_hand = [&](const std::string &tag, int periods) {
        return "cd " + dir_ + " && " + kSynth + " 1000 0 0 -- -p 0" +
               (kAdaptive ? "" : " -t " + run_length(periods)) + " > " + tag + ".out 2>&1";
    };
    auto wait_for = [&](const std::string &text) {
        for (int i = 0; i < 1200; i++) {
            if (slurp(dir_ + "/stdout").find(text) != std::string::npos) return;
            usleep(25000);
        }
    };
    {
        SCOPED_TRACE("the manager's application");
        // Without recording the run outlasts the test; SIGTERM ends it.
        pid_t mgr = start(session({"-a", "2"}, 100000, "1000"));
        wait_for("Session begins");
        std::system(by_hand("a", 10).c_str());
        std::string a = slurp(dir_ + "/a.out");
        EXPECT_NE(a.find(held), std::string::npos) << a;
        kill(mgr, SIGTERM);
        Session s = wait(mgr, 60);
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        EXPECT_FALSE(ipc_guard::any_left());
    }
    {
        SCOPED_TRACE("two started by hand");
        const int periods = 110;
        unlink((dir_ + "/stdout").c_str());  // the first session's output
        pid_t mgr = start({"-a", "2", "-r", "1", run_length(periods)});
        wait_for("Session runs on processor");
        std::system(("(" + by_hand("a", periods) + ") & (" + by_hand("b", periods) + ") & wait").c_str());
        std::string a = slurp(dir_ + "/a.out"), b = slurp(dir_ + "/b.out");
        int refusals = (a.find(held) != std::string::npos) + (b.find(held) != std::string::npos);
        EXPECT_EQ(refusals, 1) << a << "\n" << b;
        kill(mgr, SIGINT);  // application 2 never comes
        Session s = wait(mgr, 60);
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        EXPECT_FALSE(ipc_guard::any_left());
        std::vector<Record> recs = records(0);
        if (kAdaptive) {
            EXPECT_EQ(recs.size(), (size_t)periods);
        }
        EXPECT_FALSE(recs.empty());
        for (const Record &r : recs) EXPECT_GE(r.level, 0) << "a record of a departed application";
    }
}

TEST_F(Manager, LeftoversOfAKilledManagerAreRemovedAtStart) {
    pid_t mgr = start(session({"-a", "2"}, 100000 / (kAdaptive ? 1 : 50), "1000"));
    for (int i = 0; i < 400; i++) {
        usleep(25000);
        if (slurp(dir_ + "/stdout").find("Session runs on processor") != std::string::npos) break;
    }
    kill(-mgr, SIGKILL);  // the manager and its applications, outright
    waitpid(mgr, nullptr, 0);
    for (int i = 0; i < 200 && kill(-mgr, 0) == 0; i++) {
        usleep(10000);
        reap_orphans();
    }
    groups_.clear();
    ASSERT_TRUE(ipc_guard::any_left());

    Session s = run(session({"-a", "2"}, 5));
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.err.find("removed the shared segment (key 0x7777) left by an earlier session"),
              std::string::npos)
        << s.err;
    EXPECT_NE(s.err.find("removed the deadline semaphores (key 0x7373)"), std::string::npos);
    EXPECT_NE(s.err.find("removed the miss semaphore (key 0x3737)"), std::string::npos);
    EXPECT_FALSE(ipc_guard::any_left());

    // A segment of the other layout's size is replaced too.
    int id = shmget(SHARED_DATA_KEY, 4096, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    s = run(session({"-a", "2"}, 5));
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_FALSE(ipc_guard::any_left());
}

TEST_F(Manager, AnAttachedSegmentIsLeftToItsSession) {
    int id = shmget(SHARED_DATA_KEY, sizeof(shared_data_t), IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    void *seg = shmat(id, nullptr, 0);
    ASSERT_NE(seg, (void *)-1);
    Session s = run(session({"-a", "2"}, 5), 30);
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("another session is still running"), std::string::npos) << s.err;
    EXPECT_EQ(shmget(SHARED_DATA_KEY, 0, 0), id) << "the live session's segment stays";
    shmdt(seg);
}

// A command line or parameter file that is refused ends the manager before
// it opens or removes any IPC object: what an earlier session left behind
// (its records in the segment) stays as it was. A program that cannot be
// started shows only once the session has begun, which then ends in order.
TEST_F(Manager, BadCommandLinesTouchNoIpcObject) {
    struct Case {
        std::vector<std::string> args;
        const char *stream;  // "out" or "err"
        const char *text;
        bool begun;          // the session began: the objects are its own
    };
    std::vector<Case> cases = {
        {{"-a", "2", "abc", "--", kSynth, "1000"}, "err", "run length \"abc\"", false},
        {{"-a", "2", "1", "2"}, "err", "more than one run length", false},
        {{"-a", "2", "5", "--"}, "err", "no program after \"--\"", false},
        {{"-k", "-1", "5"}, "err", "option -k: \"-1\" is not a whole number of 0 or more", false},
        {{"-a", "0", "5"}, "err", "option -a: \"0\" is not an algorithm number from 1 to 4", false},
        {{"-a", "x", "5"}, "err", "option -a: \"x\"", false},
        {{"-l", "abc", "5"}, "err", "option -l: \"abc\"", false},
        {{"-r", "2", "5"}, "err", "option -r: \"2\"", false},
        {{"-i", "no_such_file", "5"}, "out", "Unable to open no_such_file for read", false},
        {{"-i", "no_such_file", "5"}, "err", "decide: no_such_file: No such file or directory\n", false},
        {{"-i", "bad_list", "5"}, "err",
         "decide: bad_list: line 2: expected \"Max Benefit: <whole number>\", found \"Max Benefit 3\"",
         false},
        {{"-h"}, "out", "usage: decide [-a algorithm", false},
        {{"-c", "1"}, "out", "usage: decide [-a algorithm", false},
        {{"-a", "2", "5", "--", "/no/such/program"}, "err", "cannot start /no/such/program", true},
    };
    if (kAdaptive) cases.push_back({{"-r", "1", "111"}, "err", "at most 110 periods", false});
    write_file("bad_list", "Applications: 1\nMax Benefit 3\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // What a crashed session left: a segment holding a record, both sets.
        int shm = shmget(SHARED_DATA_KEY, sizeof(shared_data_t), IPC_CREAT | 0600);
        int deadline = semget(DEADLINE_SEM_KEY, DEADLINE_SEMS, IPC_CREAT | 0600);
        int miss = semget(MISS_SEM_KEY, MISS_SEMS, IPC_CREAT | 0600);
        ASSERT_GE(shm, 0);
        ASSERT_GE(deadline, 0);
        ASSERT_GE(miss, 0);
        auto *seg = (shared_data_t *)shmat(shm, nullptr, 0);
        ASSERT_NE(seg, (void *)-1);
        const double record = 4.25;  // doubles lie at 4-byte offsets: copied, not assigned
        memcpy(&seg->odata.application[0].benefit[0], &record, sizeof record);
        shmdt(seg);

        Session s = run(c.args, 30);
        EXPECT_EQ(s.status, 255) << s.out << s.err;
        const std::string &where = std::string(c.stream) == "out" ? s.out : s.err;
        EXPECT_NE(where.find(c.text), std::string::npos) << where;
        if (c.begun) {
            EXPECT_FALSE(ipc_guard::any_left());
        } else {
            EXPECT_EQ(s.err.find("removed"), std::string::npos) << s.err;
            EXPECT_EQ(shmget(SHARED_DATA_KEY, 0, 0), shm);
            EXPECT_EQ(semget(DEADLINE_SEM_KEY, 0, 0), deadline);
            EXPECT_EQ(semget(MISS_SEM_KEY, 0, 0), miss);
            seg = (shared_data_t *)shmat(shm, nullptr, SHM_RDONLY);
            if (seg != (void *)-1) {
                double kept = 0.0;
                memcpy(&kept, &seg->odata.application[0].benefit[0], sizeof kept);
                EXPECT_EQ(kept, record);
                shmdt(seg);
            }
        }
        ipc_guard::remove_all();
    }
}

// The idle measure reads the line of the session's processor, and only that
// one, and tells a processor without a line (offline) from a file it cannot
// read.
TEST(ManagerIdle, ReadsTheProcessorsOwnLine) {
    char name[] = "/tmp/qos_idle_test.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const char text[] =
        "cpu  500 0 100 9000 70 0 0 0 0 0\n"
        "cpu0 100 0 20 1000 7 0 0 0 0 0\n"
        "cpu1 100 0 20 2000 8 0 0 0 0 0\n"
        "cpu10 100 0 20 3000 9 0 0 0 0 0\n"
        "cpu11 1 2\n"
        "intr 1161628 0 0 0\n"
        "ctxt 1359436\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    close(fd);
    struct Case {
        const char *path;
        int cpu;
        idle_read_t result;
        uint64_t ticks;
    } const cases[] = {
        {name, 0, IDLE_READ, 1007},
        {name, 1, IDLE_READ, 2008},
        {name, 10, IDLE_READ, 3009},
        {name, 11, IDLE_BAD_LINE, 0},
        {name, 2, IDLE_NO_CPU, 0},
        {"/no/such/dir/stat", 0, IDLE_UNREADABLE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " cpu " + std::to_string(c.cpu));
        uint64_t ticks = 0;
        EXPECT_EQ(idle_read_ticks(c.path, c.cpu, &ticks), c.result);
        EXPECT_EQ(ticks, c.ticks);
    }
    unlink(name);
}

}  // namespace
