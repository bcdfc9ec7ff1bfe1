// Tests of the QoS runtime, built once per runtime build (linked with qos_std
// or qos_ap). The test process plays the manager: it creates the IPC objects,
// fills the configuration and levels, and runs the synthetic application of
// the same build as a real process; then it checks the records in the
// segment, the record files and what the application printed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "ipc_guard.h"
#include "proc_cpu.h"
#include "qos.h"
#include "session_util.h"

namespace {

using namespace session_util;

#ifdef QOS_ADAPTIVE_BUILD
constexpr bool kAdaptive = true;
const char *const kSynth = QOS_BIN_DIR "/synth_app_ap";
#else
constexpr bool kAdaptive = false;
const char *const kSynth = QOS_BIN_DIR "/synth_app_std";
#endif

constexpr int kPeriod = 20000;  // microseconds

struct AppResult {
    int status = -1;  // exit status, -1 when killed or timed out
    pid_t pid = 0;
    std::string out, err;
};

class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qos_runtime_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        shmid = shmget(SHARED_DATA_KEY, sizeof(shared_data_t), IPC_CREAT | 0600);
        ASSERT_NE(shmid, -1);
        void *seg = shmat(shmid, nullptr, 0);
        ASSERT_NE(seg, (void *)-1);
        qos_set_pointers((shared_data_t *)seg);
        deadline_sem = semget(DEADLINE_SEM_KEY, DEADLINE_SEMS, IPC_CREAT | 0600);
        miss_sem = semget(MISS_SEM_KEY, MISS_SEMS, IPC_CREAT | 0600);
        ASSERT_NE(deadline_sem, -1);
        ASSERT_NE(miss_sem, -1);
        rdata->mgr_pid = getpid();  // the test process is the manager
        for (int i = 0; i < MAX_APPS; i++)
            for (int k = 0; k < MAX_ITERATIONS; k++) odata->application[i].miss[k] = -1;
    }

    void TearDown() override {
        for (pid_t p : kids_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (shared_data) shmdt(shared_data);
        qos_set_pointers(nullptr);
        std::system(("rm -rf " + dir_).c_str());
    }

    // One application of `levels` levels (relative CPU and benefit falling by
    // level), every level at `period`; written to the segment and to the
    // parameter file.
    void configure(int algorithm, int levels, int start_level, int period = kPeriod) {
        bdata->algorithm = algorithm;
        bdata->num_apps = 1;
        bdata->skip = 0;
        bdata->raise_limit = -1.0f;
        bdata->qos_recording = 1;
        bdata->mi_skip = 0;
        application_benefit_t *a = &bdata->application[0];
        a->benefit = 10;
        a->cpu_usage = 0.5;
        a->num_levels = levels;
        std::string file = "Applications: 1\nMax Benefit: 10\nMax CPU Usage: 1.0\nMax Levels: 9\n"
                           "Data Case: 0\nApplication 1\nBenefit: 10\nCPU Usage: 0.5\nNum Levels: " +
                           std::to_string(levels) + "\nlevel rel_cpu rel_benefit period(ms)\n";
        for (int j = 0; j < levels; j++) {
            a->relative_cpu_usage[j] = 1.0 - j * 0.25;
            a->relative_benefit[j] = 1.0 - j * 0.25;
            a->period[j] = period;
            char row[96];
            snprintf(row, sizeof row, "%d %f %f %d\n", j + 1, a->relative_cpu_usage[j],
                     a->relative_benefit[j], period);
            file += row;
        }
        write_file("tavo_app_list", file);
        qdata->application[0].current_level = start_level;
        update_qdata(bdata, qdata);
        rdata->num_iterations = 40;
    }

    void write_file(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/" + name) << text;
    }

    // Runs the synthetic application in the test folder:
    // synth COSTS 0 0 <runtime words...>.
    AppResult run_app(const std::string &costs, std::vector<std::string> words, int timeout_s = 60) {
        return finish_app(start_app(costs, words), timeout_s);
    }

    // The same in two halves: start it, then wait for its end (`usage`, when
    // given, receives the CPU time it used).
    // `tag` names the output files (stdout<tag>, stderr<tag>) of applications
    // that run at the same time.
    pid_t start_app(const std::string &costs, const std::vector<std::string> &words,
                    const std::string &tag = "") {
        std::string out = dir_ + "/stdout" + tag, err = dir_ + "/stderr" + tag;
        std::vector<std::string> args = {kSynth, costs, "0", "0"};
        args.insert(args.end(), words.begin(), words.end());
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        kids_.push_back(pid);
        tags_[pid] = tag;
        return pid;
    }

    AppResult finish_app(pid_t pid, int timeout_s = 60, struct rusage *usage = nullptr) {
        AppResult r;
        r.pid = pid;
        struct rusage ru = {};
        int st = 0;
        for (int waited = 0;; waited++) {
            pid_t done = wait4(pid, &st, WNOHANG, &ru);
            if (done == pid) break;
            if (waited >= timeout_s * 500) {
                kill(pid, SIGKILL);
                wait4(pid, &st, 0, &ru);
                ADD_FAILURE() << "application did not end within " << timeout_s << " s";
                break;
            }
            usleep(2000);
        }
        kids_.erase(std::find(kids_.begin(), kids_.end(), pid));
        if (usage) *usage = ru;
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
        r.out = slurp(dir_ + "/stdout" + tags_[pid]);
        r.err = slurp(dir_ + "/stderr" + tags_[pid]);
        return r;
    }

    // Holds the application's periods as a manager does at the start of a
    // session (the start-up handshake) and starts it; returns once it is
    // ready, before its periods begin.
    pid_t start_held_app(const std::string &costs, const std::vector<std::string> &words) {
        rdata->application[0].psinfo = START_WAIT;
        semctl(deadline_sem, 0, SETVAL, 0);
        pid_t pid = start_app(costs, words);
        for (int i = 0; i < 2000 && rdata->application[0].psinfo == START_WAIT; i++) usleep(5000);
        EXPECT_EQ(rdata->application[0].psinfo, START_READY) << "the application never got ready";
        return pid;
    }

    void give_go() {
        struct sembuf go = {0, 1, 0};
        ASSERT_EQ(semop(deadline_sem, &go, 1), 0);
    }

    // The runtime words that end the run after about `periods` periods.
    std::vector<std::string> run_for(int periods) {
        if (kAdaptive) {
            rdata->num_iterations = periods;
            return {"--", "-p", "0"};
        }
        char t[32];
        snprintf(t, sizeof t, "%.3f", periods * kPeriod / 1e6);
        return {"--", "-p", "0", "-t", t};
    }

    std::vector<Record> records(int app = 0) {
        std::vector<Record> v;
        const output_application_data *o = &odata->application[app];
        for (int k = 0; k < MAX_ITERATIONS && o->miss[k] != -1; k++) {
            int level = o->level[k];
            long period = level >= 0 && level < MAX_APP_LEVELS ? bdata->application[app].period[level] : 0;
            v.push_back({o->miss[k], level, o->cpu_usage[k], o->benefit[k], o->measured_cpu_usage[k],
                         period});
        }
        return v;
    }

    std::string dir_;
    std::vector<pid_t> kids_;
    std::map<pid_t, std::string> tags_;
    ipc_guard::IpcGuard guard_;  // constructed before SetUp, removed after TearDown
};

// ---------------------------------------------------------------------------

TEST_F(Runtime, OptionErrorsEndTheApplication) {
    configure(ALG_DISTRIBUTED, 3, 0);
    struct Case {
        std::vector<std::string> words;
        std::string expect_out, expect_err;
    };
    const std::string bad_number = "get_tavo_options: Invalid argument\n";
    const Case cases[] = {
        {{"no-dashes"},
         kAdaptive ? "[get_tavo_options]: proc_num not specified!\n"
                   : "[get_tavo_options]: tavo_options not specified!\n",
         "get_tavo_options: the application number is missing: end the command line with "
         "\"-- -p N\", N from 0 to 9\n"},
        {{"--"}, "[get_tavo_options]: proc_num not specified\n",
         "get_tavo_options: the application number is missing: give \"-p N\" after \"--\", N from 0 "
         "to 9\n"},
        {{"--", "-p", "12"}, "[get_tavo_options]: -p \"12\": the application number must be a whole "
                             "number from 0 to 9\n", bad_number},
        {{"--", "-p", "-3"}, "[get_tavo_options]: -p \"-3\": the application number must", bad_number},
        {{"--", "-p", "x"}, "[get_tavo_options]: -p \"x\": the application number must", bad_number},
        {{"--", "-p", "3abc"}, "[get_tavo_options]: -p \"3abc\": the application number must", bad_number},
        {{"--", "-p", ""}, "[get_tavo_options]: -p \"\": the application number must", bad_number},
        {{"--", "-p", "99999999999"}, "[get_tavo_options]: -p \"99999999999\": the application",
         bad_number},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect_out);
        AppResult r = run_app("1000", c.words);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find(c.expect_out), std::string::npos) << r.out;
        EXPECT_EQ(r.err, c.expect_err);
    }
    for (int i = 0; i < MAX_APPS; i++) EXPECT_EQ(rdata->application[i].going, 0) << i;
#ifndef QOS_ADAPTIVE_BUILD
    for (const char *t : {"abc", "2s", "-1", "nan", ""}) {
        SCOPED_TRACE(t);
        AppResult r = run_app("1000", {"--", "-p", "0", "-t", t});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("[get_tavo_options]: -t \"" + std::string(t) +
                             "\": the run length must be a number of seconds, 0 or more\n"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(rdata->application[0].going, 0);
#endif
}

TEST_F(Runtime, UnknownOptionIsReportedAndIgnored) {
    configure(ALG_DISTRIBUTED, 3, 1);
    std::vector<std::string> words = run_for(3);
    words.push_back(kAdaptive ? "-t" : "-x");
    words.push_back("5");
    AppResult r = run_app("1000", words);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("get_tavo_options: Invalid parameter - ?\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[1: tavo_exit]: Normal termination\n"), std::string::npos) << r.out;
}

TEST_F(Runtime, ParameterFileErrorsExitWithMinusOne) {
    configure(ALG_DISTRIBUTED, 3, 0);
    unlink((dir_ + "/tavo_app_list").c_str());
    AppResult r = run_app("1000", run_for(3));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Unable to open tavo_app_list for read\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "decide: tavo_app_list: No such file or directory\n");
    EXPECT_EQ(rdata->application[0].going, 0);

    // A file without the application's block, and one the manager would refuse.
    const std::string header = "Max Benefit: 1\nMax CPU Usage: 1\nMax Levels: 1\nData Case: 0\n";
    struct {
        std::string text, message;
    } cases[] = {
        {"Applications: 0\n" + header, "[1: get_app]: no block headed \"Application 1\" in tavo_app_list\n"},
        {"Applications: 1\n" + header + "Application 1\nBenefit: -3\n",
         "[1: get_app]: tavo_app_list: line 7: expected a benefit of 0 or more, found \"Benefit: -3\"\n"},
    };
    for (const auto &c : cases) {
        write_file("tavo_app_list", c.text);
        r = run_app("1000", run_for(3));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(rdata->application[0].going, 0);
    }
}

TEST_F(Runtime, ASegmentOfTheOtherLayoutIsRefused) {
    configure(ALG_DISTRIBUTED, 3, 0);
    shmdt(shared_data);
    qos_set_pointers(nullptr);
    shmctl(shmid, IPC_RMID, nullptr);
    // The other build's size: 4567064 (standard) or 52812 (adaptive).
    size_t other = kAdaptive ? 4567064 : 52812;
    ASSERT_GE(shmget(SHARED_DATA_KEY, other, IPC_CREAT | 0600), 0);
    AppResult r = run_app("1000", {"--", "-p", "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("[tavo_init]: the shared segment has another build's size (" +
                         std::to_string(other) + " bytes, not " +
                         std::to_string(sizeof(shared_data_t)) + ")"),
              std::string::npos)
        << r.out;
}

// Started by hand with no manager, or onto what a manager that is gone left
// behind: the application says so, ends with -1 and creates nothing.
TEST_F(Runtime, NoRunningManagerIsRefusedAndNothingIsCreated) {
    configure(ALG_FAIR, 3, 0);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    struct Case {
        const char *what;
        int mgr_pid;  // -1: no objects at all
        const char *expect_out;
    } cases[] = {
        {"manager never recorded", 0, "[tavo_init]: no QoS manager is running (the shared segment"},
        {"manager gone", gone, "[tavo_init]: no QoS manager is running (the shared segment"},
        {"no objects", -1, "[tavo_init]: no QoS manager is running (no shared segment under key 0x7777)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words = run_for(3);
        if (c.mgr_pid == -1) {
            shmdt(shared_data);
            qos_set_pointers(nullptr);
            ipc_guard::remove_all();
        } else {
            rdata->mgr_pid = c.mgr_pid;
        }
        AppResult r = run_app("1000", words);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find(c.expect_out), std::string::npos) << r.out;
        if (c.mgr_pid == -1) {
            EXPECT_FALSE(ipc_guard::any_left()) << "the application created IPC objects";
        } else {
            EXPECT_EQ(rdata->application[0].going, 0);
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(shmid, IPC_STAT, &ds), 0);
            EXPECT_EQ(ds.shm_nattch, 1u) << "only the test stays attached";
        }
    }
}

TEST_F(Runtime, ASegmentOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving the segment to another user needs root";
    configure(ALG_FAIR, 3, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmid, IPC_STAT, &ds), 0);
    ds.shm_perm.uid = 65534;
    ASSERT_EQ(shmctl(shmid, IPC_SET, &ds), 0);
    AppResult r = run_app("1000", run_for(3));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("[tavo_init]: the shared segment under key 0x7777 belongs to user 65534, "
                         "not to this user (0)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(rdata->application[0].going, 0);
}

// A semaphore set removed under a running application (its manager gone,
// or an ipcrm) ends it with -1, whether it waits, works or posts a miss at
// that moment; the SIGALRM handler itself only notes a failed post.
TEST_F(Runtime, SemaphoreSetRemovedDuringTheRunEndsTheApplication) {
    struct Case {
        const char *what;
        int algorithm;
        const char *costs;
        bool deadline_set;  // else the miss set is removed
        const char *expect;
        bool on_stderr;
    } cases[] = {
        {"waiting for a tick", ALG_DISTRIBUTED, "1000", true, "[error calling semop]: sem_wait\n", false},
        {"in a job", ALG_DISTRIBUTED, "1500000", true,
         "[1: deadline]: the timer's post on the deadline semaphore failed: ", true},
        {"posting a miss", ALG_FAIR, "50000", false, "[error calling semop]: sem_put\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        deadline_sem = semget(DEADLINE_SEM_KEY, DEADLINE_SEMS, IPC_CREAT | 0600);
        miss_sem = semget(MISS_SEM_KEY, MISS_SEMS, IPC_CREAT | 0600);
        ASSERT_NE(deadline_sem, -1);
        ASSERT_NE(miss_sem, -1);
        configure(c.algorithm, 3, 0);
        int victim = c.deadline_set ? deadline_sem : miss_sem;
        rdata->application[0].going = 0;
        pid_t remover = fork();
        if (remover == 0) {
            // 300 ms after the join: well into the first job of 1.5 s.
            for (int i = 0; i < 10000 && rdata->application[0].going != 1; i++) usleep(1000);
            usleep(300000);
            semctl(victim, 0, IPC_RMID);
            _exit(0);
        }
        AppResult r = run_app(c.costs, run_for(400));
        waitpid(remover, nullptr, 0);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_NE((c.on_stderr ? r.err : r.out).find(c.expect), std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(r.out.find("sem_put") != std::string::npos, c.algorithm == ALG_FAIR)
            << "no terminate inside the handler: " << r.out;
    }
}

// An application's slot is held by the process whose id stands in it while
// that process runs (one the manager started there, or one that joined by
// hand): another application on the same number is refused, naming the slot,
// with -1, and touches nothing of the slot. A slot whose process has ended,
// a zombie not yet reaped included, is free again.
TEST_F(Runtime, ASlotHeldByARunningProcessIsRefused) {
    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    kids_.push_back(running);
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
    pid_t reaped = fork();
    if (reaped == 0) _exit(0);
    ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);

    const struct {
        const char *what;
        pid_t holder;
        bool refused;
    } cases[] = {
        {"a running process", running, true},
        {"a zombie", zombie, false},
        {"an ended process", reaped, false},
        {"nobody", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        configure(ALG_FAIR, 3, 0);
        for (int k = 0; k < MAX_ITERATIONS; k++) odata->application[0].miss[k] = -1;
        rdata->application[0].rpid = c.holder;
        rdata->application[0].going = 1;  // as it was left, or is, by its holder
        std::vector<std::string> words = run_for(5);
        const run_t run_before = *rdata;
        const qos_t qos_before = *qdata;
        const output_application_data rec_before = odata->application[0];
        AppResult r = run_app("1000", words);
        if (c.refused) {
            EXPECT_EQ(r.status, 255);
            EXPECT_NE(r.out.find("[tavo_init]: the slot of application 1 (-p 0) is held by "
                                 "process " + std::to_string(running) + ", which still runs"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(memcmp(&run_before, rdata, sizeof run_before), 0) << "runtime slots";
            EXPECT_EQ(memcmp(&qos_before, qdata, sizeof qos_before), 0) << "levels";
            EXPECT_EQ(memcmp(&rec_before, &odata->application[0], sizeof rec_before), 0)
                << "records";
            EXPECT_EQ(semctl(deadline_sem, 0, GETVAL), 0);
            EXPECT_EQ(semctl(miss_sem, 0, GETVAL), 0);
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(rdata->application[0].rpid, r.pid);
            EXPECT_FALSE(records().empty());
        }
    }
    waitpid(zombie, nullptr, 0);
}

// Applications started together on one number: one runs its length, the
// others are refused before they record anything.
TEST_F(Runtime, OfApplicationsStartedTogetherOnOneSlotOneRuns) {
    configure(ALG_FAIR, 3, 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; i++) pids.push_back(start_app("1000", run_for(20), std::to_string(i)));
    int ran = 0;
    pid_t winner = 0;
    std::vector<AppResult> refused;
    for (pid_t pid : pids) {
        AppResult r = finish_app(pid);
        if (r.status == 0) {
            ran++;
            winner = pid;
        } else {
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            refused.push_back(r);
        }
    }
    ASSERT_EQ(ran, 1);
    for (const AppResult &r : refused)
        EXPECT_NE(r.out.find("is held by process " + std::to_string(winner)), std::string::npos)
            << r.out;
    EXPECT_EQ(rdata->application[0].rpid, winner);
    std::vector<Record> recs = records();
    if (kAdaptive) {
        EXPECT_EQ(recs.size(), 20u);
    }
    for (const Record &rec : recs) EXPECT_EQ(rec.level, 0);
}

TEST_F(Runtime, StartAndExitMarkTheApplication) {
    configure(ALG_DISTRIBUTED, 3, 1);
    AppResult r = run_app("1000", run_for(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qdata->application[0].current_level, LEVEL_GONE);
    EXPECT_EQ(qdata->num_running_apps, 0);
    EXPECT_EQ(rdata->application[0].going, kAdaptive ? 1 : 0);
    EXPECT_EQ(rdata->application[0].rpid, r.pid) << "the application records its own id";
    EXPECT_NE(r.out.find("[1: tavo_exit]: Normal termination\n"), std::string::npos) << r.out;
    if (kAdaptive) {
        EXPECT_NE(r.out.find("1: Reading application parameters from file tavo_app_list\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("0: changing period to 20000\n"), std::string::npos) << r.out;
        EXPECT_EQ(records().size(), 5u);
    } else {
        EXPECT_EQ(r.out.rfind("[1: tavo_init]\n", 0), 0u) << r.out;
        EXPECT_GT(records().size(), 0u);
    }
}

TEST_F(Runtime, DistributedLowersEverySkipPlusOneMisses) {
    for (int skip : {0, 2}) {
        SCOPED_TRACE("skip " + std::to_string(skip));
        configure(ALG_DISTRIBUTED, 4, 0);
        bdata->skip = skip;
        for (int k = 0; k < MAX_ITERATIONS; k++) odata->application[0].miss[k] = -1;
        // Level 0 and 1 jobs take 2.5 periods; the lower levels fit.
        AppResult r = run_app("50000,50000,2000", run_for(40));
        EXPECT_EQ(r.status, 0);
        std::vector<Record> recs = records();
        int raises, drops;
        expect_distributed_levels(recs, 0, 4, skip, -1.0f, &raises, &drops);
        EXPECT_GE(count_misses(recs), 2 * (skip + 1));
        EXPECT_EQ(raises, 0);
        EXPECT_GE(drops, 2);
        EXPECT_EQ(semctl(miss_sem, 0, GETVAL), 0) << "DISTRIBUTED posts nothing";
    }
}

TEST_F(Runtime, DistributedRaisesAfterRaiseLimitMetPeriods) {
    configure(ALG_DISTRIBUTED, 3, 1);
    bdata->raise_limit = 3.0f;
    AppResult r = run_app("50000,1000", run_for(40));
    EXPECT_EQ(r.status, 0);
    std::vector<Record> recs = records();
    int raises, drops;
    expect_distributed_levels(recs, 1, 3, 0, 3.0f, &raises, &drops);
    EXPECT_GE(raises, 1);
    EXPECT_GE(drops, 1) << "the raised level misses and drops again";
    if (kAdaptive) {
        EXPECT_NE(r.out.find("1: raising\n"), std::string::npos);
    }
}

TEST_F(Runtime, OtherAlgorithmsPostEveryMissAndKeepTheLevel) {
    for (int algorithm : {ALG_FAIR, ALG_OPTIMAL, ALG_CONSTRAINED_OPTIMAL}) {
        SCOPED_TRACE("algorithm " + std::to_string(algorithm));
        configure(algorithm, 3, 0);
        semctl(miss_sem, 0, SETVAL, 0);
        for (int k = 0; k < MAX_ITERATIONS; k++) odata->application[0].miss[k] = -1;
        AppResult r = run_app("50000", run_for(12));
        EXPECT_EQ(r.status, 0);
        std::vector<Record> recs = records();
        int misses = count_misses(recs);
        EXPECT_GE(misses, 3);
        EXPECT_EQ(semctl(miss_sem, 0, GETVAL), misses);
        for (auto &rec : recs) EXPECT_EQ(rec.level, 0);
    }
}

TEST_F(Runtime, RecordsHoldLevelValuesAndSamples) {
    configure(ALG_FAIR, 3, 0);
    bdata->mi_skip = 2;
    // Jobs of one and a half periods: a mix of missed and met periods.
    AppResult r = run_app("30000", run_for(30));
    EXPECT_EQ(r.status, 0);
    std::vector<Record> recs = records();
    ASSERT_GE(recs.size(), 6u);
    bool sampled = false, busy_miss = false;
    for (size_t k = 0; k < recs.size(); k++) {
        SCOPED_TRACE("record " + std::to_string(k));
        EXPECT_EQ(recs[k].level, 0);
        EXPECT_DOUBLE_EQ(recs[k].cpu, 0.5);
        EXPECT_DOUBLE_EQ(recs[k].benefit, 10.0);
        EXPECT_GE(recs[k].measured, 0.0);
        EXPECT_LE(recs[k].measured, 1.0);
        if (k % 3 != 0) {
            EXPECT_EQ(recs[k].measured, recs[k - 1].measured);
        } else {
            sampled = sampled || (!recs[k].miss && recs[k].measured > 0.0);
        }
        // A missed period used the processor too: it carries the share
        // measured over its call (or the one before), not 0.
        busy_miss = busy_miss || (recs[k].miss && recs[k].measured > 0.0);
    }
    EXPECT_TRUE(sampled) << "a met period at a multiple of 3 takes a CPU sample";
    EXPECT_TRUE(busy_miss) << "missed periods show the CPU they used";
}

// A manager that holds the periods until every application is ready: the
// application reports ready and runs no period, its timer unarmed, however
// long the hold lasts; its periods begin at the go, none of them missed.
TEST_F(Runtime, PeriodsBeginAtTheManagersGo) {
    configure(ALG_FAIR, 3, 0);
    pid_t pid = start_held_app("1000", run_for(40));
    usleep(300000);  // 15 periods
    EXPECT_EQ(odata->application[0].miss[0], -1) << "a period ran before the go";
    give_go();
    AppResult r = finish_app(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Record> recs = records();
    ASSERT_GE(recs.size(), 10u);
    recs.resize(10);
    EXPECT_LE(count_misses(recs), 1);
    EXPECT_EQ(semctl(miss_sem, 0, GETVAL), count_misses(records()));
}

// The manager ended (killed, so its objects stayed) before it gave the go:
// the application does not wait for ever.
TEST_F(Runtime, AManagerGoneBeforeTheGoEndsTheApplication) {
    configure(ALG_FAIR, 3, 0);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    pid_t pid = start_held_app("1000", run_for(5));
    rdata->mgr_pid = gone;  // as if the manager that made the objects had died
    AppResult r = finish_app(pid, 20);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("the QoS manager (process " + std::to_string(gone) +
                         ") ended before the session began"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rdata->application[0].psinfo, START_READY);
    EXPECT_TRUE(records().empty());
}

// Every record's MCPU is the share of one processor the application used
// since its previous sample, and the missed periods and the met one of one
// wait share that sample; so MCPU x P is the CPU time of each period, and the
// records of a run add up to the CPU time the application used from the go
// to the end of its run: the kernel's CPU-time clock of the process, read
// here before the go and by the application as its run ends, so that its
// exit (some 40 ms of leak check in the sanitizer build) is left out. Both
// sides are CPU time, which a busy machine does not stretch as it stretches
// the wall time. What they may differ by: the last wait's sample spreads its
// job over periods that partly lie past the last one recorded (up to a job
// and a period), and a sample woken late spreads its CPU time over periods a
// little longer or shorter than the time since the previous sample (a tenth
// of the whole at most).
//
// The cases: periods met; jobs of one and a half periods, so that many are
// missed; an application stopped for 30 periods, whose one sample after the
// stop spreads one job over all of them (a share of the period rather than
// of the time since the previous sample counts that job 30 times); and jobs
// that burn in a thread of their own (the process's clock, not the calling
// thread's). Every wait after the first ran a job, so its sample shows CPU
// time: a measure in clock ticks of 10 ms shows none for many jobs of 8 ms.
TEST_F(Runtime, MeasuredCpuShareIsTheCpuTimeOverTheRun) {
    const struct {
        const char *what, *cost;  // microseconds a job, period 20 ms
        bool many_missed;
        int stop_ms;  // how long it stays stopped at its 2nd job
    } cases[] = {
        {"periods met", "8000", false, 0},
        {"periods missed", "30000", true, 0},
        {"stopped", "8000!2", false, 600},
        {"jobs in a thread", "8000&", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        configure(ALG_FAIR, 3, 0);
        semctl(miss_sem, 0, SETVAL, 0);
        for (int k = 0; k < MAX_ITERATIONS; k++) odata->application[0].miss[k] = -1;
        setenv("SYNTH_TRACE", "1", 1);  // it prints its CPU time at the end of its run
        pid_t pid = start_held_app(c.cost, run_for(60));
        unsetenv("SYNTH_TRACE");
        clockid_t clock;
        struct timespec before;
        ASSERT_EQ(clock_getcpuclockid(pid, &clock), 0);
        ASSERT_EQ(clock_gettime(clock, &before), 0);
        give_go();
        if (c.stop_ms > 0) {
            siginfo_t info = {};
            ASSERT_EQ(waitid(P_PID, pid, &info, WSTOPPED | WEXITED | WNOWAIT), 0);
            ASSERT_EQ(info.si_code, CLD_STOPPED) << "the application did not stop itself";
            usleep(c.stop_ms * 1000);
            ASSERT_EQ(kill(pid, SIGCONT), 0);
        }
        AppResult r = finish_app(pid);
        ASSERT_EQ(r.status, 0) << r.err;
        long long at_end = 0;
        size_t line = r.out.find("\nused ");
        ASSERT_NE(line, std::string::npos) << r.out;
        ASSERT_EQ(sscanf(r.out.c_str() + line, "\nused %lld ns", &at_end), 1) << r.out;
        double cpu = (at_end - (before.tv_sec * 1000000000LL + before.tv_nsec)) / 1e9;

        std::vector<Record> recs = records();
        ASSERT_FALSE(recs.empty());
        double used = 0.0, span = 0.0;  // seconds of CPU and of periods
        size_t first = 0;               // the first record of the wait
        int run = 0, longest = 0;       // missed periods in a row
        for (size_t k = 0; k < recs.size(); k++) {
            SCOPED_TRACE("record " + std::to_string(k));
            EXPECT_GE(recs[k].measured, 0.0);
            EXPECT_LE(recs[k].measured, 1.0);
            EXPECT_EQ(recs[k].measured, recs[first].measured) << "one sample for one wait";
            used += recs[k].measured * recs[k].period / 1e6;
            span += recs[k].period / 1e6;
            run = recs[k].miss ? run + 1 : 0;
            longest = std::max(longest, run);
            if (!recs[k].miss) {
                if (first > 0) {
                    EXPECT_GT(recs[k].measured, 0.0) << "a wait after a job";
                }
                first = k + 1;
            }
        }
        double slack = (atol(c.cost) + kPeriod) / 1e6 + 0.1 * cpu;
        EXPECT_NEAR(used, cpu, slack) << "the records' share " << used / span << ", "
                                      << count_misses(recs) << " of " << recs.size() << " missed";
        if (c.many_missed) {
            EXPECT_GT(count_misses(recs), (int)recs.size() / 4);
        }
        if (c.stop_ms > 0) {
            EXPECT_GE(longest, c.stop_ms * 1000 / kPeriod - 10) << "missed in a row";
        }
    }
}

// An application kept off the processor (here stopped) for many periods
// misses every one of them: each has its record and, under the manager's
// algorithms, its post on the miss semaphore, however many fell while it
// could not run.
TEST_F(Runtime, EveryPeriodHeldOffTheProcessorIsMissed) {
    configure(ALG_FAIR, 3, 0);
    semctl(miss_sem, 0, SETVAL, 0);
    pid_t pid = start_held_app("1000", run_for(100));
    give_go();
    for (int i = 0; i < 5000 && odata->application[0].miss[9] == -1; i++) usleep(1000);
    ASSERT_NE(odata->application[0].miss[9], -1) << "the application never ran 10 periods";
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    usleep(600000);  // 30 periods
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    AppResult r = finish_app(pid);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<Record> recs = records();
    int longest = 0, run = 0;
    for (const Record &rec : recs) {
        run = rec.miss ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, 29) << count_misses(recs) << " missed of " << recs.size();
    EXPECT_EQ(semctl(miss_sem, 0, GETVAL), count_misses(recs));
    if (kAdaptive) {
        EXPECT_EQ(recs.size(), 100u);
    } else {
        // Every tick has its line, and every accounted period came from one.
        EXPECT_GE(lines_of(slurp(dir_ + "/odata-p0d")).size(), recs.size());
    }
}

// A level that changes while periods are pending: every period that elapsed
// keeps the level the timer ran it at, with that level's CPU usage, benefit
// and period, whether the application lowers itself on their misses
// (DISTRIBUTED, every miss lowers) or the manager moves it meanwhile; the
// new level holds from the period in progress after them. The application
// stops itself in its 10th job, so that about 30 periods pile up; the
// periods of the records then add up to no more than the time it ran.
TEST_F(Runtime, PendingPeriodsKeepTheLevelTheyRanAt) {
    const long periods[] = {20000, 25000, 30000, 40000};
    struct Case {
        const char *what;
        int algorithm, start;
        int manager_sets;  // the level the manager sets while it is stopped, -1 none
        int after;         // the level of the periods after the pending ones
    } cases[] = {
        {"lowered by its own misses", ALG_DISTRIBUTED, 0, -1, 3},
        {"raised by the manager", ALG_FAIR, 1, 0, 0},
        {"lowered by the manager", ALG_OPTIMAL, 0, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.algorithm, 4, c.start);
        for (int j = 0; j < 4; j++) bdata->application[0].period[j] = periods[j];
        semctl(miss_sem, 0, SETVAL, 0);
        for (int k = 0; k < MAX_ITERATIONS; k++) odata->application[0].miss[k] = -1;
        unlink((dir_ + "/odata-p0").c_str());
        unlink((dir_ + "/odata-p0d").c_str());
        int64_t wall0 = proc_wall_ns();
        pid_t pid = start_app("1000!10", run_for(80));
        siginfo_t info = {};
        ASSERT_EQ(waitid(P_PID, pid, &info, WSTOPPED | WEXITED | WNOWAIT), 0);
        ASSERT_EQ(info.si_code, CLD_STOPPED) << "the application did not stop itself";
        if (c.manager_sets >= 0) {
            qdata->application[0].current_level = c.manager_sets;
            update_qdata(bdata, qdata);
        }
        usleep(600000);
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        AppResult r = finish_app(pid);
        int64_t wall = proc_wall_ns() - wall0;
        ASSERT_EQ(r.status, 0) << r.err;

        std::vector<Record> recs = records();
        // The longest run of missed periods: those that piled up.
        size_t run_end = 0, longest = 0, run = 0;
        for (size_t k = 0; k < recs.size(); k++) {
            run = recs[k].miss ? run + 1 : 0;
            if (run > longest) {
                longest = run;
                run_end = k + 1;
            }
        }
        ASSERT_GE(longest, (size_t)(600000 / periods[c.start] - 1)) << count_misses(recs) << " missed";
        const application_benefit_t *a = &bdata->application[0];
        double sum = 0.0;
        bool moved = false;
        for (size_t k = 0; k < recs.size(); k++) {
            SCOPED_TRACE("record " + std::to_string(k));
            // Up to the last pending period the level the timer ran at; then
            // the new one (a period that elapsed while the call accounted
            // those may still be at the level before).
            moved = moved || recs[k].level != c.start;
            ASSERT_EQ(recs[k].level, k < run_end || !moved ? c.start : c.after);
            EXPECT_DOUBLE_EQ(recs[k].cpu, a->cpu_usage * a->relative_cpu_usage[recs[k].level]);
            EXPECT_DOUBLE_EQ(recs[k].benefit, a->benefit * a->relative_benefit[recs[k].level]);
            sum += recs[k].period;
        }
        EXPECT_TRUE(moved) << "no period ran at the new level";
        EXPECT_LE(sum * 1000, (double)wall) << "the periods cover more than the time it ran";
        if (c.algorithm != ALG_DISTRIBUTED) {
            EXPECT_EQ(semctl(miss_sem, 0, GETVAL), count_misses(recs));
        }
        if (!kAdaptive) {
            // The record file says the same, and each per-tick line the level
            // and the period of the period its tick ended.
            std::vector<Record> lines = read_record_file(dir_ + "/odata-p0");
            ASSERT_EQ(lines.size(), recs.size());
            std::vector<std::string> ticks = lines_of(slurp(dir_ + "/odata-p0d"));
            ASSERT_GE(ticks.size(), recs.size());
            for (size_t k = 0; k < recs.size(); k++) {
                SCOPED_TRACE("line " + std::to_string(k));
                EXPECT_EQ(lines[k].level, recs[k].level);
                EXPECT_EQ(lines[k].period, recs[k].period);
                int level = 0;
                long period = 0;
                ASSERT_EQ(sscanf(ticks[k].c_str(), "L:%d, CPU:%*f, B:%*f, MCPU:%*f, P:%ld", &level,
                                 &period), 2)
                    << ticks[k];
                EXPECT_EQ(level - 1, recs[k].level);
                EXPECT_EQ(period, recs[k].period);
            }
        }
    }
}

TEST_F(Runtime, RecordingOffWritesNoRecords) {
    configure(ALG_FAIR, 3, 0);
    bdata->qos_recording = 0;
    AppResult r = run_app("1000", run_for(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(records().empty());
}

TEST_F(Runtime, BadPeriodOrSkipIsAClearError) {
    // The segment's table drives the loop (the file's own would be refused).
    configure(ALG_DISTRIBUTED, 3, 0);
    for (int j = 0; j < 3; j++) bdata->application[0].period[j] = 0;
    AppResult r = run_app("1000", run_for(5));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("period 0 of level 0"), std::string::npos) << r.err;
    EXPECT_EQ(qdata->application[0].current_level, LEVEL_GONE);

    configure(ALG_DISTRIBUTED, 3, 0);
    bdata->mi_skip = -1;
    r = run_app("1000", run_for(5));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("skip -1 is negative"), std::string::npos) << r.err;
    EXPECT_EQ(qdata->application[0].current_level, LEVEL_GONE);
}

TEST_F(Runtime, PeriodOfOneSecondOrMoreRuns) {
    configure(ALG_DISTRIBUTED, 3, 0, /*period=*/1100000);
    std::vector<std::string> words = {"--", "-p", "0"};
    if (kAdaptive)
        rdata->num_iterations = 2;
    else
        words.insert(words.end(), {"-t", "1.5"});
    AppResult r = run_app("1000", words, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[1: tavo_exit]: Normal termination\n"), std::string::npos) << r.out;
    EXPECT_EQ(records().size(), kAdaptive ? 2u : 1u);
}

#ifdef QOS_ADAPTIVE_BUILD
TEST_F(Runtime, RunLengthCountsAccountedPeriods) {
    configure(ALG_FAIR, 3, 0);
    rdata->num_iterations = 0;
    AppResult r = run_app("1000", {"--", "-p", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(records().empty());

    for (int n : {5, 7}) {
        configure(ALG_FAIR, 3, 0);
        for (int k = 0; k < MAX_ITERATIONS; k++) odata->application[0].miss[k] = -1;
        rdata->num_iterations = n;
        r = run_app("30000", {"--", "-p", "0"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(records().size(), (size_t)n);
    }
}

TEST_F(Runtime, RecordingStopsAtTheEndOfTheArrays) {
    configure(ALG_DISTRIBUTED, 3, 0, /*period=*/5000);
    rdata->num_iterations = MAX_ITERATIONS + 40;
    AppResult r = run_app("100", {"--", "-p", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(records().size(), (size_t)MAX_ITERATIONS);
    EXPECT_TRUE(records(1).empty()) << "the next application's records are untouched";
}

TEST_F(Runtime, ReturnsTheLevelTheManagerSetDuringTheWait) {
    // Level 0 has a long period, so the first call waits 600 ms; the manager
    // moves the level to 1 a while into that wait. The call returns the new
    // level, not the one it read before it waited.
    configure(ALG_FAIR, 3, 0, /*period=*/600000);
    bdata->application[0].period[1] = 20000;
    rdata->num_iterations = 3;
    pid_t mover = fork();
    if (mover == 0) {
        for (int i = 0; i < 5000 && rdata->application[0].going != 1; i++) usleep(1000);
        usleep(200000);
        qdata->application[0].current_level = 1;
        update_qdata(bdata, qdata);
        _exit(0);
    }
    setenv("SYNTH_TRACE", "1", 1);
    AppResult r = run_app("1000", {"--", "-p", "0"});
    unsetenv("SYNTH_TRACE");
    waitpid(mover, nullptr, 0);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> returned;
    for (const std::string &l : lines_of(r.out))
        if (l.rfind("returned ", 0) == 0) returned.push_back(l);
    ASSERT_FALSE(returned.empty()) << r.out;
    EXPECT_EQ(returned.front(), "returned 1") << r.out;
    // The timer goes on at level 1's period; the period that elapsed at
    // level 0 keeps its level.
    EXPECT_NE(r.out.find("0: changing period to 20000\n"), std::string::npos) << r.out;
    std::vector<Record> recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].level, 0);
    EXPECT_DOUBLE_EQ(recs[0].benefit, 10.0);
    EXPECT_EQ(recs[1].level, 1);
    EXPECT_DOUBLE_EQ(recs[1].benefit, 7.5);
}
#else
TEST_F(Runtime, RecordFilesMatchTheRecords) {
    configure(ALG_FAIR, 3, 0);
    AppResult r = run_app("30000", run_for(30));
    EXPECT_EQ(r.status, 0);
    std::vector<Record> recs = records();
    std::vector<std::string> per_period = lines_of(slurp(dir_ + "/odata-p0"));
    std::vector<std::string> per_tick = lines_of(slurp(dir_ + "/odata-p0d"));
    ASSERT_EQ(per_period.size(), recs.size());
    ASSERT_GE(per_tick.size(), per_period.size());
    int misses = 0;
    for (size_t k = 0; k < recs.size(); k++) {
        char want[128];
        snprintf(want, sizeof want, "L:1, CPU:0.50, B:%s, MCPU:0.00, P: 20000",
                 recs[k].miss ? "0.00" : "10.00");
        EXPECT_EQ(per_period[k], want) << "line " << k;
        misses += recs[k].miss;
    }
    EXPECT_GT(misses, 0);
    for (const std::string &l : per_tick) EXPECT_EQ(l, "L:1, CPU:0.50, B:10.00, MCPU:0.00, P:20000");

    // run_scorer scores the per-period file.
    std::string cmd = std::string(QOS_BIN_DIR "/run_scorer ") + dir_ + "/odata-p0";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {0};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    double mean = 10.0 * (recs.size() - misses) / recs.size();
    char want[32];
    snprintf(want, sizeof want, "B:%2.2f, ", mean);
    EXPECT_EQ(std::string(buf).rfind(want, 0), 0u) << buf;
}

// A record file that cannot be made or written (a full disk) is no normal
// end: the application names the file and the error and ends with -1.
TEST_F(Runtime, RecordFileThatCannotBeWrittenEndsTheApplication) {
    struct Case {
        const char *file, *target, *error;
    } cases[] = {
        {"odata-p0", "/dev/full", "No space left on device"},
        {"odata-p0d", "/dev/full", "No space left on device"},
        {"odata-p0", "/nonexistent-folder/odata-p0", "No such file or directory"},
        {"odata-p0d", "/nonexistent-folder/odata-p0d", "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + c.target);
        configure(ALG_FAIR, 3, 0);
        unlink((dir_ + "/odata-p0").c_str());
        unlink((dir_ + "/odata-p0d").c_str());
        std::string link = dir_ + "/" + c.file;
        ASSERT_EQ(symlink(c.target, link.c_str()), 0);
        AppResult r = run_app("1000", run_for(10));
        unlink(link.c_str());
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_NE(r.err.find("[1: run records]: " + std::string(c.file) + ": " + c.error),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(qdata->application[0].current_level, LEVEL_GONE);
        EXPECT_EQ(rdata->application[0].going, 0);
    }
}

TEST_F(Runtime, RunEndsAfterTheRunLength) {
    configure(ALG_DISTRIBUTED, 3, 0);
    AppResult r = run_app("1000", {"--", "-p", "0", "-t", "0.5"});
    EXPECT_EQ(r.status, 0);
    // About 25 periods of 20 ms; a loaded machine accounts fewer, never more.
    size_t n = records().size();
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 27u);
}
#endif

}  // namespace
