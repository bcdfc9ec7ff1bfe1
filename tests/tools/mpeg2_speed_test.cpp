// bench/mpeg2_speed.sh pins every decode to the last processor it may run
// on. The test runs it under a processor set that does not start at 0, with
// stand-ins for mpeg_dump and ffmpeg that note the processors they may run
// on, and streams already in place (the script makes none then).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    chmod(path.c_str(), mode);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Mpeg2Speed, DecodesOnTheLastProcessorItMayRunOn) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) last = c;
    if (last <= 0) GTEST_SKIP() << "only processor 0 is allowed here";

    char tmpl[] = "/tmp/qos_mpeg2_speed_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/streams").c_str(), 0755), 0);
    const std::string note = "#!/bin/sh\nsed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status >>" + dir +
                             "/processors\n";
    write_file(dir + "/bin/mpeg_dump", note, 0755);
    write_file(dir + "/bin/ffmpeg", note, 0755);
    for (const char *s : {"sd1200.m2v", "sd1200-q.m2v"}) write_file(dir + "/streams/" + s, "stream");

    // One processor, the last allowed: nproc there is 1.
    const std::string cmd = "PATH=" + dir + "/bin:$PATH taskset -c " + std::to_string(last) + " bash " QOS_SOURCE_DIR
                            "/bench/mpeg2_speed.sh --reps 1 --bin " + dir + "/bin --dir " + dir +
                            "/streams sd-null >" + dir + "/out 2>&1";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(dir + "/out");
    // Two decodes of each tool, each on that processor alone.
    const std::string expected = std::to_string(last) + "\n";
    EXPECT_EQ(slurp(dir + "/processors"), expected + expected + expected + expected) << slurp(dir + "/out");
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
