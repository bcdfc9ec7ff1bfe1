// The manager's command line (get_options), the application-parameter file
// (get_apps) and dump_bdata, in the layout this file is compiled for.
#include <fstream>
#include <string>
#include <vector>

#include "qos_test_util.h"
#include "tavo.h"

using qos_test::run_child;
using qos_test::SegmentTest;
using qos_test::StdoutCapture;

namespace {

#ifdef QOS_ADAPTIVE_BUILD
// The options checked through XOPT are stored in qos_extra_options in this build and in the
// segment's bdata in the other. Going through the macro lets one test body serve both layouts, so
// a test that names bdata->error directly would compile in only one of them.
#define XOPT(field) (qos_extra_options.field)
#else
// In this layout these options are part of bdata, so a memset of the whole table also resets them.
// In the adaptive build the same memset leaves them as they were.
#define XOPT(field) (bdata->field)
#endif

// Compared byte for byte with the child's standard output in the usage test. The blank after
// "highest CPU usage is" and the spelling "it's" are part of the expected text, so a change of
// wording in the program has to be repeated here exactly.
const char usage_text[] =
    "usage: decide [-a algorithm -o option -i input_file_name -s skip -l raise_limit -m "
    "measure_idle -k measure_idle_skip -r qos_recording]\n"
    "\n"
    " -a 1 = DISTRIBUTED (default)\n"
    "        Each time an application misses skip deadlines,\n"
    "        it autonomously lowers its level.\n"
    "        If it makes raise_limit deadlines in a row,\n"
    "        it autonomously raises it's level.\n"
    "\n"
    " -a 2 = FAIR\n"
    "   -o 1 EVEN (default)\n"
    "        Every time skip deadlines are missed collectively\n"
    "        among the set of running applications, the level\n"
    "        of the application with the highest CPU usage is \n"
    "        lowered.\n"
    "        Every time the idle time is greater than raise_limit\n"
    "        the level of the application with the lowest CPU\n"
    "        is raised\n"
    "\n"
    "   -o 2 PROPORTIONAL\n"
    "        Every time skip deadlines are missed collectively\n"
    "        among the set of running applications, the level\n"
    "        of the application with the highest CPU usage is \n"
    "        lowered.\n"
    "        Every time the idle time is greater than raise_limit\n"
    "        the level of the application with the lowest CPU\n"
    "        is raised\n"
    "\n"
    " -a 3 = OPTIMAL\n"
    "\n"
    " -a 4 = CONSTRAINED OPTIMAL\n"
    "\n";

// A mutable argument vector for get_options.
struct Args {
    // Takes its own copy of the words, so a caller may go on using its vector afterwards.
    explicit Args(std::vector<std::string> words) : words_(std::move(words))
    {
        // The pointers lead straight into the strings held in words_, so words_ must not change
        // after this loop. A copied Args would still point into the strings of the object it was
        // copied from. An empty word is fine: its pointer leads to the terminating null character.
        for (auto &w : words_)
            ptrs_.push_back(&w[0]);
        // Ends the vector with a null pointer, as the argv of main ends, so that option parsing
        // can rely on argv[argc].
        ptrs_.push_back(nullptr);
    }
    // Counted from words_ because ptrs_ is one longer, holding the closing null.
    int argc() const { return (int)words_.size(); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// Runs get_options inside the test process, which suits only command lines that it accepts. A
// refused one ends the process, so the refusal tests below go through run_child instead.
class LAYOUT(Options) : public SegmentTest {
protected:
    // Puts the program name in front of the given words and returns what get_options printed on
    // standard output. The results are left in bdata, the XOPT fields and file_.
    std::string parse(std::vector<std::string> words)
    {
        words.insert(words.begin(), "decide");
        // Kept in a member rather than a local because file_ may point into these arguments after
        // the call. The next parse replaces them, so a file_ taken from an earlier parse must not
        // be used after it.
        args_.reset(new Args(words));
        StdoutCapture cap;
        get_options(args_->argc(), args_->argv(), bdata, &file_);
        return cap.stop();
    }
    std::unique_ptr<Args> args_;
    char *file_ = nullptr;
};

TEST_F(LAYOUT(Options), DefaultsWithoutOptions)
{
    // Values that differ from the defaults are planted first, so the checks below show that
    // get_options resets the fields rather than finding them already right. data_case is reset
    // too, although the parameter file is what supplies it, which is why options have to be read
    // before the file.
    bdata->algorithm = 9;
    bdata->raise_limit = 5.0f;
    bdata->data_case = 3;
    // No output at all: the recording and processing-time lines seen in the next test appear only
    // when -r and -t are given.
    EXPECT_EQ(parse({}), "");
    EXPECT_STREQ(file_, "tavo_app_list");
    EXPECT_EQ(bdata->algorithm, 1);
    EXPECT_EQ(bdata->data_case, 0);
    EXPECT_EQ(bdata->option, 1);
    EXPECT_EQ(bdata->skip, 0);
    // -1 is the value the raise limit has when -l is absent. It may also be given explicitly,
    // though other negative limits such as -0.5 are refused.
    EXPECT_EQ(bdata->raise_limit, -1.0f);
    EXPECT_EQ(bdata->measure_idle, 0);
    EXPECT_EQ(bdata->mi_skip, 0);
    EXPECT_EQ(bdata->qos_recording, 0);
    EXPECT_EQ(bdata->dynamic_estimate_refinement, 0);
    EXPECT_EQ(bdata->dynamic_refinement_weight, 0);
    EXPECT_EQ(XOPT(error), 0.0f);
    EXPECT_EQ(XOPT(raise_increment), 0.0f);
    EXPECT_EQ(XOPT(variance), 0.0f);
    EXPECT_EQ(XOPT(processing_time), 100.0f);
    EXPECT_EQ(XOPT(sampler_period), 100000);
}

TEST_F(LAYOUT(Options), EveryLetterSetsItsField)
{
    // -d is the one option here without a value. Fractions such as 0.5, 2.5 and 0.25 are exact in
    // binary, so the float fields can be compared with EXPECT_EQ.
    std::string out = parse({"-a", "3", "-d", "-e", "0.5", "-i", "my_list", "-k", "2", "-l",
                             "4.5", "-m", "1", "-o", "2", "-p", "5000", "-r", "1", "-s", "3",
                             "-t", "2.5", "-v", "1.5", "-w", "7", "-z", "0.25"});
    EXPECT_EQ(out, "QOS Recording = 1\nprocessing_time = 2.500000\n");
    EXPECT_STREQ(file_, "my_list");
    // Counting from "decide" at 0: -a 3 takes 1 and 2, -d takes 3, -e 0.5 takes 4 and 5, -i takes
    // 6, and so the name is at 7.
    EXPECT_EQ(file_, args_->argv()[7]);  // the argument itself, not a copy
    EXPECT_EQ(bdata->algorithm, 3);
    EXPECT_EQ(bdata->dynamic_estimate_refinement, 1);
    EXPECT_EQ(bdata->mi_skip, 2);
    EXPECT_EQ(bdata->raise_limit, 4.5f);
    EXPECT_EQ(bdata->measure_idle, 1);
    EXPECT_EQ(bdata->option, 2);
    EXPECT_EQ(bdata->qos_recording, 1);
    EXPECT_EQ(bdata->skip, 3);
    EXPECT_EQ(bdata->dynamic_refinement_weight, 7);
    EXPECT_EQ(XOPT(error), 0.5f);
    EXPECT_EQ(XOPT(sampler_period), 5000);
    EXPECT_EQ(XOPT(processing_time), 2.5f);
    EXPECT_EQ(XOPT(variance), 1.5f);
    EXPECT_EQ(XOPT(raise_increment), 0.25f);
}

TEST_F(LAYOUT(Options), LaterOccurrenceWinsAndRangeEndsAreTaken)
{
    // -a appears twice and the 4 replaces the 2. The "-1" after -l and the "-1.5" after -e must be
    // taken as values although they begin with a dash. The 4, the -o 2 and the zeros for -s and -r
    // lie at the ends of their ranges.
    parse({"-a", "2", "-a", "4", "-l", "-1", "-o", "2", "-s", "0", "-r", "0", "-e", "-1.5"});
    EXPECT_EQ(bdata->algorithm, 4);
    EXPECT_EQ(bdata->raise_limit, -1.0f);
    EXPECT_EQ(bdata->option, 2);
    EXPECT_EQ(bdata->skip, 0);
    EXPECT_EQ(bdata->qos_recording, 0);
    EXPECT_EQ(XOPT(error), -1.5f);
}

// A value that is not a whole valid number in the option's range is refused
// with a message naming the option, never taken as 0 or as another meaning.
TEST_F(LAYOUT(Options), ValuesOutsideTheirRangeAreRefused)
{
    // In each case the last two words are the refused option and its value; anything before them
    // is valid. The values cover trailing characters (2x), an empty word, a number too large for
    // 32 bits (99999999999), one too large for a float (1e39), and fractions or exponents where a
    // whole number is needed (3.5, 1e3).
    const std::vector<std::vector<std::string>> cases = {
        {"-a", "0"},   {"-a", "x"},    {"-a", "5"},   {"-a", "2x"},  {"-a", ""},
        {"-a", "99999999999"},         {"-o", "3"},   {"-o", "0"},   {"-s", "-1"},
        {"-s", "many"}, {"-l", "abc"}, {"-l", "-0.5"}, {"-l", "nan"}, {"-l", "1e39"},
        {"-r", "2"},   {"-r", "-1"},   {"-k", "-1"},  {"-p", "1e3"}, {"-e", "inf"},
        {"-t", "-1"},  {"-w", "3.5"},  {"-m", "x"},   {"-v", "-1"},  {"-z", "x"},
        {"-i", ""},    {"-a", "2", "-s", "3", "-r", "on"}};
    for (const auto &c : cases) {
        std::vector<std::string> words = c;
        words.insert(words.begin(), "decide");
        Args args(words);
        // A refusal ends the process that calls get_options, so the call is made in a child and
        // the test looks at its exit status and output.
        auto r = run_child([&] {
            char *name = nullptr;
            get_options(args.argc(), args.argv(), bdata, &name);
        });
        // letter includes the dash, for example "-a", as the message does. A new case must
        // therefore keep the refused pair at its end.
        const std::string &letter = c[c.size() - 2], &value = c.back();
        EXPECT_TRUE(r.exited) << letter << " " << value;
        // exit(-1) reaches the parent as 255, because only the low eight bits of the status are
        // passed on.
        EXPECT_EQ(r.status, 255) << letter << " " << value;
        // rfind with start position 0 can match only at the beginning, so this tests a prefix. The
        // rest of the message, which says what the option accepts, is left unchecked.
        EXPECT_EQ(r.err.rfind("decide: option " + letter + ": \"" + value + "\" is not ", 0), 0u)
            << r.err;
    }
}

TEST_F(LAYOUT(Options), UsageErrorsPrintTheUsageAndExitMinusOne)
{
    // Letters that end in the usage text, an option whose value is missing, and -h between valid
    // options: the valid -s before it and the -a after it do not prevent the usage exit.
    const std::vector<std::vector<std::string>> cases = {
        {"-c", "x"}, {"-h"}, {"-q"}, {"-a"}, {"-s", "1", "-h", "-a", "2"}};
    for (const auto &c : cases) {
        std::vector<std::string> words = c;
        words.insert(words.begin(), "decide");
        Args args(words);
        auto r = run_child([&] {
            char *name = nullptr;
            get_options(args.argc(), args.argv(), bdata, &name);
        });
        EXPECT_TRUE(r.exited) << c[0];
        EXPECT_EQ(r.status, 255) << c[0];
        EXPECT_EQ(r.out, usage_text) << c[0];
    }
}

// ---------------------------------------------------------------------------
// The parameter file

class LAYOUT(AppFile) : public SegmentTest {
protected:
    // The base set-up comes first because set_error writes into bdata in one of the layouts, and
    // so needs the segment.
    void SetUp() override
    {
        SegmentTest::SetUp();
        // An array rather than a string literal, because mkdtemp writes the name it chose over the
        // X characters.
        char tmpl[] = "/tmp/qos-appfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/tavo_app_list";
        // Starts each test with a factor of 1, so that stored CPU usages equal the declared ones
        // unless the test sets an error itself.
        set_error(0.0f);
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the file goes first. When a test wrote no
        // file, unlink merely fails and its result is ignored.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        SegmentTest::TearDown();
    }
    // Sets what -e would set, without a command line. The manager's reader multiplies CPU usages
    // by 1 + e.
    void set_error(float e) { XOPT(error) = e; }
    void write(const std::string &text)
    {
        // Replaces any earlier content. The stream is closed at the end of the function, so the
        // text is on file before a reader opens it.
        std::ofstream f(path_);
        f << text;
    }
    // For files that are expected to be accepted: a refused file makes get_apps exit, which would
    // end the test process here.
    std::string read()
    {
        StdoutCapture cap;
        get_apps(path_.c_str());
        return cap.stop();
    }
    // Refers to the live table, so the values change with the next read.
    const application_benefit_t &app(int i) { return bdata->application[i]; }

    // Both readers of the file, the manager's (get_apps) and an application's
    // own (get_app, as application `proc` - 1 ... as application number
    // `proc`), must refuse it with the same message after their own heads.
    void expect_refused_by_both(const std::string &text, const std::string &message, int proc = 0)
    {
        write(text);
        expect_path_refused_by_both(path_, message, proc);
    }
    // Each reader runs in a child of its own because both exit on refusal. They differ only in the
    // head of the message: the manager begins with "decide: ", an application with its number and
    // "get_app".
    void expect_path_refused_by_both(const std::string &path, const std::string &message,
                                     int proc = 0)
    {
        auto m = run_child([&] { get_apps(path.c_str()); });
        EXPECT_TRUE(m.exited) << message;
        EXPECT_EQ(m.status, 255) << message;
        EXPECT_EQ(m.err, "decide: " + path + ": " + message + "\n");
        auto a = run_child([&] {
            // proc_num counts from 0 while the message counts from 1, hence proc + 1 below. It is
            // set inside the child, which leaves the test process's own proc_num alone.
            proc_num = proc;
            get_app(path.c_str());
        });
        EXPECT_TRUE(a.exited) << message;
        EXPECT_EQ(a.status, 255) << message;
        EXPECT_EQ(a.err, "[" + std::to_string(proc + 1) + ": get_app]: " + path + ": " + message +
                             "\n");
    }

    std::string dir_, path_;
};

// Used by the reading test and the dump test. The heading with "period(ms)" is fixed text that the
// readers match, while the figures under it are microseconds: 40000 is 40 ms. Rows are numbered
// from 0 here and from 1 in other files below.
const char two_apps[] =
    "Applications: 2\n"
    "Max Benefit: 100\n"
    "Max CPU Usage: 1.5\n"
    "Max Levels: 3\n"
    "Data Case: 4\n"
    "Application 1\n"
    "Benefit: 50\n"
    "CPU Usage: 0.5\n"
    "Num Levels: 3\n"
    "level rel_cpu rel_benefit period(ms)\n"
    "0 1.0 1.0 40000\n"
    "1 0.5 0.7 80000\n"
    "2 0.0 0.0 999999\n"
    "Application 2\n"
    "Benefit: 30\n"
    "CPU Usage: 0.25\n"
    "Num Levels: 2\n"
    "level rel_cpu rel_benefit period(ms)\n"
    "0 1.0 1.0 33333\n"
    "1 0.2 0.1 66666\n";

TEST_F(LAYOUT(AppFile), ReadsHeaderAndBlocksInOrder)
{
    // Application 6 is not in the file, so a level count planted there shows whether tables beyond
    // num_apps are reset as well.
    bdata->application[5].num_levels = 4;
    write(two_apps);
    EXPECT_EQ(read(), "Reading application parameters from file " + path_ +
                          "\nReading Data for application 1...\n"
                          "Reading Data for application 2...\n");
    EXPECT_EQ(bdata->num_apps, 2);
    EXPECT_EQ(bdata->max_benefit, 100);
    // The unary plus makes a temporary copy. The tables are packed, so a double may be misaligned,
    // and EXPECT_EQ would otherwise bind a reference to it.
    EXPECT_EQ(+bdata->max_cpu_usage, 1.5);
    EXPECT_EQ(bdata->max_levels, 3);
    EXPECT_EQ(bdata->data_case, 4);
    EXPECT_EQ(app(0).benefit, 50u);
    EXPECT_EQ(+app(0).cpu_usage, 0.5);
    EXPECT_EQ(app(0).num_levels, 3u);
    EXPECT_EQ(+app(0).relative_cpu_usage[1], 0.5);
    EXPECT_EQ(+app(0).relative_benefit[1], 0.7);
    EXPECT_EQ(app(0).period[2], 999999);
    EXPECT_EQ(app(1).benefit, 30u);
    EXPECT_EQ(app(1).num_levels, 2u);
    EXPECT_EQ(+app(1).relative_benefit[1], 0.1);
    EXPECT_EQ(app(1).period[1], 66666);
    EXPECT_EQ(app(5).num_levels, 0u);  // every table is cleared first
}

TEST_F(LAYOUT(AppFile), ErrorFactorInflatesAndFloors)
{
    // The stored value is declared x (1 + error), raised to 0.001 if it comes out lower. So 0.5 x
    // 1.5 = 0.75, 0.7 x 0 = 0 becomes 0.001, and 0.7 x -1 = -0.7 becomes 0.001, while 0.3 with no
    // error stays 0.3.
    struct {
        float error;
        double declared, stored;
    } cases[] = {{0.5f, 0.5, 0.75}, {0.0f, 0.0, 0.001}, {-1.0f, 0.7, 0.001},
                 {-2.0f, 0.7, 0.001}, {0.0f, 0.3, 0.3}};
    for (const auto &c : cases) {
        set_error(c.error);
        write("Applications: 1\nMax Benefit: 1\nMax CPU Usage: 1\nMax Levels: 1\nData Case: 0\n"
              "Application 1\nBenefit: 1\nCPU Usage: " +
              std::to_string(c.declared) +
              "\nNum Levels: 1\nlevel rel_cpu rel_benefit period(ms)\n0 1 1 5000\n");
        read();
        EXPECT_DOUBLE_EQ(+app(0).cpu_usage, c.stored) << c.error << " " << c.declared;
    }
}

TEST_F(LAYOUT(AppFile), WhiteSpaceIsFreeAndBlanksInLabelsOptional)
{
    // "MaxBenefit" lacks its blank, a tab and an empty line separate values, and both rows follow
    // the heading on one line. The readers go by the sequence of labels and values, not by line
    // breaks.
    write("Applications: 1 MaxBenefit: 7 Max CPU Usage: 0.9 Max Levels: 2 Data Case: 1\n"
          "Application 1\nBenefit:\t9\n\nCPU Usage: 0.4 Num Levels: 2\n"
          "level rel_cpu rel_benefit period(ms) 0 1 1 100000 1 0.5 0.5 200000\n");
    read();
    EXPECT_EQ(bdata->num_apps, 1);
    EXPECT_EQ(bdata->max_benefit, 7);
    EXPECT_EQ(bdata->data_case, 1);
    EXPECT_EQ(app(0).benefit, 9u);
    EXPECT_EQ(app(0).num_levels, 2u);
    EXPECT_EQ(app(0).period[1], 200000);
}

TEST_F(LAYOUT(AppFile), NoApplicationsReadsNoBlock)
{
    // With no applications this 9 survives the read, although the level counts are reset: the
    // reset at the start of a read does not wipe a table's other fields.
    bdata->application[0].benefit = 9;
    write("Applications: 0\nMax Benefit: 1\nMax CPU Usage: 1\nMax Levels: 1\nData Case: 0\n");
    EXPECT_EQ(read(), "Reading application parameters from file " + path_ + "\n");
    EXPECT_EQ(bdata->num_apps, 0);
    EXPECT_EQ(app(0).benefit, 9u);
}

// A file that does not follow the format is refused at its first line that
// does not match, naming the file, the line and what was expected there;
// nothing after that line is read.
TEST_F(LAYOUT(AppFile), TheFirstLineOffTheFormatIsRefused)
{
    const std::string header =
        "Applications: 2\nMax Benefit: 1\nMax CPU Usage: 1\nMax Levels: 2\nData Case: 0\n";
    const std::string title = "level rel_cpu rel_benefit period(ms)\n";
    const std::string block1 = "Application 1\nBenefit: 5\nCPU Usage: 0.5\nNum Levels: 2\n" + title;
    const std::string rows1 = "1 1.0 1.0 20000\n2 0.5 0.5 20000\n";
    // Leaves out the "Application 2" title, so that each case can put a wrong title, or none, in
    // its place.
    const std::string block2 = "Benefit: 8\nCPU Usage: 0.25\nNum Levels: 1\n" + title + "1 1 1 7000\n";
    struct {
        std::string text, message;
        int blocks_read;  // "Reading Data" lines before the error
    } cases[] = {
        // Colon missing in the second block, "x" in a row of the first.
        {header + block1 + "1 x 1.0 20000\n2 0.5 0.5 20000\nApplication 2\nBenefit 6\n",
         "line 11: expected \"<level> <rel_cpu> <rel_benefit> <period>\", found \"1 x 1.0 20000\"", 1},
        {header + block1 + rows1 + "Application 2\nBenefit 6\nCPU Usage: 0.25\n",
         "line 14: expected \"Benefit: <whole number>\", found \"Benefit 6\"", 2},
        {header + block1 + rows1 + block2,
         "line 13: expected \"Application 2\", found \"Benefit: 8\"", 1},
        {header + block1 + rows1 + "Applicaton 2\n" + block2,
         "line 13: expected \"Application 2\", found \"Applicaton 2\"", 1},
        {header + block1 + rows1 + "Application 3\n" + block2,
         "line 13: expected \"Application 2\", found \"Application 3\"", 1},
        {header + block1 + rows1 + "Application 2\nBenefit: 8\nCPU Usage: 0.25\nNum Levels: 2\n" +
             title + "1 1 1 7000\n",
         "line 19: expected \"<level> <rel_cpu> <rel_benefit> <period>\", found the end of the file", 2},
        {"Applications: 1.5\n", "line 1: expected \"Applications: <number of applications>\", found "
                                "\"Applications: 1.5\"", 0},
        {"Applications: 1\nMax Benefit: 1\nMax CPU Usage: abc\n",
         "line 3: expected \"Max CPU Usage: <number>\", found \"Max CPU Usage: abc\"", 0},
        {header + "Application 1\nBenefit: 5\nCPU Usage: nan\n",
         "line 8: expected \"CPU Usage: <number>\", found \"CPU Usage: nan\"", 1},
        {header + "Application 1\nBenefit: 5\nCPU Usage: 0.5\nNum Levels: 2\nlevel rel_cpu period\n",
         "line 10: expected \"level rel_cpu rel_benefit period(ms)\", found \"level rel_cpu period\"", 1},
        // A binary file's bytes are quoted escaped, never sent raw to the terminal.
        {std::string("Applications: 1\nMax Benefit: \x1b[2J\x07\t\xff\\ \x7f\r\n"),
         "line 2: expected \"Max Benefit: <whole number>\", found "
         "\"Max Benefit: \\x1b[2J\\x07\\x09\\xff\\\\ \\x7f\\x0d\"", 0},
        {std::string("Applications: 1\0\n", 17),
         "line 1: expected \"Applications: <number of applications>\", found "
         "\"Applications: 1\\x00\"", 0},
    };
    for (const auto &c : cases) {
        expect_refused_by_both(c.text, c.message);
        // The helper compares only standard error, so the manager's reader runs once more on the
        // file it left behind, this time for its standard output.
        auto r = run_child([&] { get_apps(path_.c_str()); });
        size_t reads = 0;
        for (size_t at = 0; (at = r.out.find("Reading Data", at)) != std::string::npos; at++) reads++;
        EXPECT_EQ(reads, (size_t)c.blocks_read) << c.message << "\n" << r.out;
    }
}

// A directory opens as a file does, but holds no text: both readers say what
// it is.
TEST_F(LAYOUT(AppFile), ADirectoryIsNotAParameterFile)
{
    expect_path_refused_by_both(dir_, "is a directory, not a parameter file");
}

// The manager's -e factor inflates every CPU usage it stores: the inflated
// figures keep to the same limit, and a file the factor carries past it is
// refused at the line whose figure goes past.
TEST_F(LAYOUT(AppFile), ErrorFactorKeepsFiguresWithinTheLimit)
{
    const std::string head = "Applications: 1\nMax Benefit: 1\nMax CPU Usage: 1\nMax Levels: 1\n"
                             "Data Case: 0\nApplication 1\nBenefit: 1\n";
    // First case: 0.5 x (1 + 1e20) is about 5e19, past the limit already at the CPU usage. Second
    // case: 1e7 x 10 = 1e8 passes there, but 1e8 x 1e8 = 1e16 does not, so the row is refused.
    // Without the factor that row gives 1e7 x 1e8 = 1e15, exactly the limit, and is accepted.
    struct {
        float error;
        std::string cpu, row, message;
    } cases[] = {
        {1e20f, "0.5", "0 1 1 5000",
         "line 8: expected a CPU usage of at most 1e15 after the error factor -e 1e+20, found "
         "\"CPU Usage: 0.5\""},
        {9.0f, "1e7", "0 1e8 1 5000",
         "line 11: expected a rel_cpu for which CPU Usage x rel_cpu, after the error factor -e 9, "
         "is at most 1e15, found \"0 1e8 1 5000\""},
    };
    for (const auto &c : cases) {
        set_error(c.error);
        write(head + "CPU Usage: " + c.cpu + "\nNum Levels: 1\nlevel rel_cpu rel_benefit period(ms)\n" +
              c.row + "\n");
        // Only the manager's reader is tried, since an application's own reader keeps the declared
        // figures and does not apply the factor.
        auto r = run_child([&] { get_apps(path_.c_str()); });
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_EQ(r.err, "decide: " + path_ + ": " + c.message + "\n");
        // Without the factor the same file is read.
        set_error(0.0f);
        read();
        EXPECT_EQ(+app(0).cpu_usage, atof(c.cpu.c_str()));
    }
}

TEST_F(LAYOUT(AppFile), MissingFileExitsMinusOneAfterClearingTables)
{
    bdata->application[3].num_levels = 5;
    std::string missing = dir_ + "/nothing_here";
    auto r = run_child([&] { get_apps(missing.c_str()); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    // The failure to open is reported twice: a line on standard output and, checked below, the
    // system's reason on standard error.
    EXPECT_EQ(r.out, "Reading application parameters from file " + missing + "\nUnable to open " +
                         missing + " for read\n");
    EXPECT_EQ(r.err, "decide: " + missing + ": No such file or directory\n");
    // The reset was done by the child and is visible here because the segment is shared between
    // the two processes. It also shows that the tables are reset before the file is opened.
    EXPECT_EQ(app(3).num_levels, 0u);
}

// The tables hold 10 applications of 9 levels: a file asking for more is
// refused before anything is written past them.
TEST_F(LAYOUT(AppFile), OversizedCountsAreRefused)
{
    // Zero applications are allowed but zero levels are not. The second case has its bad count in
    // application 2's block and is still refused when application 1 reads the file, so get_app
    // checks blocks other than its own. In the third, -1 would become a huge count in the unsigned
    // num_levels if it were stored unchecked.
    struct {
        const char *text;
        const char *where;
    } cases[] = {
        {"Applications: 11\nMax Benefit: 1\nMax CPU Usage: 1\nMax Levels: 1\nData Case: 0\n",
         "line 1: Applications: 11 is outside 0 to 10"},
        {"Applications: 2\nMax Benefit: 1\nMax CPU Usage: 1\nMax Levels: 1\nData Case: 0\n"
         "Application 1\nBenefit: 5\nCPU Usage: 0.5\nNum Levels: 1\n"
         "level rel_cpu rel_benefit period(ms)\n0 1 1 5000\n"
         "Application 2\nBenefit: 5\nCPU Usage: 0.5\nNum Levels: 10\n",
         "line 15: application 2: Num Levels: 10 is outside 1 to 9"},
        {"Applications: 1\nMax Benefit: 1\nMax CPU Usage: 1\nMax Levels: 1\nData Case: 0\n"
         "Application 1\nBenefit: 5\nCPU Usage: 0.5\nNum Levels: -1\n",
         "line 9: application 1: Num Levels: -1 is outside 1 to 9"},
    };
    for (const auto &c : cases)
        expect_refused_by_both(c.text, c.where);
}

// Values that follow the format but mean nothing are refused by both readers,
// at the line that holds them, saying what was expected there.
TEST_F(LAYOUT(AppFile), NonsenseValuesAreRefusedByBothReaders)
{
    const std::string header =
        "Applications: 2\nMax Benefit: 10\nMax CPU Usage: 1\nMax Levels: 2\nData Case: 0\n";
    const std::string title = "level rel_cpu rel_benefit period(ms)\n";
    const std::string block1 = "Application 1\nBenefit: 5\nCPU Usage: 0.5\nNum Levels: 2\n" + title +
                               "0 1.0 1.0 20000\n1 0.5 0.5 40000\n";
    // Block 2 with its benefit, CPU usage, level count and rows given.
    auto block2 = [&](const std::string &benefit, const std::string &cpu,
                      const std::string &levels, const std::string &rows) {
        return "Application 2\nBenefit: " + benefit + "\nCPU Usage: " + cpu +
               "\nNum Levels: " + levels + "\n" + title + rows;
    };
    const std::string rows2 = "0 1.0 1.0 20000\n1 0.25 0.5 40000\n";
    // A complete file that the readers accept. It is the base for the cases with text after the
    // last block, and is read by itself at the end of the test.
    const std::string good = header + block1 + block2("3", "0.25", "2", rows2);
    struct {
        std::string text, message;
    } cases[] = {
        {header + block1 + block2("-3", "0.25", "2", rows2),
         "line 14: expected a benefit of 0 or more, found \"Benefit: -3\""},
        {header + block1 + block2("4294967301", "0.25", "2", rows2),
         "line 14: expected \"Benefit: <whole number>\", found \"Benefit: 4294967301\""},
        {header + block1 + block2("3", "-0.5", "2", rows2),
         "line 15: expected a CPU usage of 0 or more, found \"CPU Usage: -0.5\""},
        {header + block1 + block2("3", "0.25", "2", "0 1.0 1.0 20000\n1 -0.25 0.5 40000\n"),
         "line 19: expected a rel_cpu of 0 or more, found \"1 -0.25 0.5 40000\""},
        {header + block1 + block2("3", "0.25", "2", "0 1.0 -1.0 20000\n1 0.25 0.5 40000\n"),
         "line 18: expected a rel_benefit of 0 or more, found \"0 1.0 -1.0 20000\""},
        // Periods too short for the timer to serve (1 us never ends a session).
        {header + block1 + block2("3", "0.25", "2", "0 1.0 1.0 0\n1 0.25 0.5 40000\n"),
         "line 18: expected a period of at least 1000 microseconds, found \"0 1.0 1.0 0\""},
        {header + block1 + block2("3", "0.25", "2", "0 1.0 1.0 1\n1 0.25 0.5 40000\n"),
         "line 18: expected a period of at least 1000 microseconds, found \"0 1.0 1.0 1\""},
        {header + block1 + block2("3", "0.25", "2", "0 1.0 1.0 20000\n1 0.25 0.5 999\n"),
         "line 19: expected a period of at least 1000 microseconds, found \"1 0.25 0.5 999\""},
        {header + block1 + block2("3", "0.25", "0", ""),
         "line 16: application 2: Num Levels: 0 is outside 1 to 9"},
        {header + block1 + block2("3", "0.25", "0", rows2),
         "line 16: application 2: Num Levels: 0 is outside 1 to 9"},
        // Figures that are not finite numbers, however written.
        {header + block1 + block2("3", "inf", "2", rows2),
         "line 15: expected \"CPU Usage: <number>\", found \"CPU Usage: inf\""},
        {header + block1 + block2("3", "1e309", "2", rows2),
         "line 15: expected \"CPU Usage: <number>\", found \"CPU Usage: 1e309\""},
        {header + block1 + block2("3", "0.25", "2", "0 1.0 NAN 20000\n1 0.25 0.5 40000\n"),
         "line 18: expected \"<level> <rel_cpu> <rel_benefit> <period>\", found \"0 1.0 NAN 20000\""},
        {"Applications: 0\nMax Benefit: 1\nMax CPU Usage: -infinity\n",
         "line 3: expected \"Max CPU Usage: <number>\", found \"Max CPU Usage: -infinity\""},
        // Figures too large to be a CPU usage or a benefit: each figure, each
        // level's CPU usage and benefit (the products), and the CPU usage and
        // the benefit of all applications together stay within 1e15.
        {header + block1 + block2("3", "1e308", "2", rows2),
         "line 15: expected a CPU usage of at most 1e15, found \"CPU Usage: 1e308\""},
        {header + block1 + block2("3", "1e300", "2", "0 1e10 1.0 20000\n1 0.25 0.5 40000\n"),
         "line 15: expected a CPU usage of at most 1e15, found \"CPU Usage: 1e300\""},
        {header + block1 + block2("3", "0.25", "2", "0 1.0 1e308 20000\n1 0.25 0.5 40000\n"),
         "line 18: expected a rel_benefit of at most 1e15, found \"0 1.0 1e308 20000\""},
        {header + block1 + block2("3", "0.25", "2", "0 1.0 1.0 20000\n1 1e16 0.5 40000\n"),
         "line 19: expected a rel_cpu of at most 1e15, found \"1 1e16 0.5 40000\""},
        {header + block1 + block2("3", "1e10", "2", "0 1.0 1.0 20000\n1 1e10 0.5 40000\n"),
         "line 19: expected a rel_cpu for which CPU Usage x rel_cpu is at most 1e15, found "
         "\"1 1e10 0.5 40000\""},
        {header + block1 + block2("2147483647", "0.25", "2", "0 1.0 1e6 20000\n1 0.25 0.5 40000\n"),
         "line 18: expected a rel_benefit for which Benefit x rel_benefit is at most 1e15, found "
         "\"0 1.0 1e6 20000\""},
        {"Applications: 0\nMax Benefit: 1\nMax CPU Usage: -1e300\n",
         "line 3: expected a Max CPU Usage from -1e15 to 1e15, found \"Max CPU Usage: -1e300\""},
        {header + block1 + block2("3", "1e15", "2", rows2),
         "line 15: expected a CPU usage that keeps the CPU usage of applications 1 to 2 together "
         "at most 1e15, found \"CPU Usage: 1e15\""},
        {header + "Application 1\nBenefit: 5\nCPU Usage: 0.5\nNum Levels: 2\n" + title +
             "0 1.0 1e14 20000\n1 0.5 0.5 40000\n" +
             block2("3", "0.25", "2", "0 1.0 1.0 20000\n1 0.25 2e14 40000\n"),
         "line 19: expected a rel_benefit that keeps the benefit of applications 1 to 2 together "
         "at most 1e15, found \"1 0.25 2e14 40000\""},
        // More blocks than declared, or anything else after the last one.
        {good + block2("3", "0.25", "2", rows2),
         "line 20: expected the end of the file after application 2, found \"Application 2\""},
        {good + "\n\n  x\n", "line 22: expected the end of the file after application 2, found \"  x\""},
        {good + "2 0 0 50000\n",
         "line 20: expected the end of the file after application 2, found \"2 0 0 50000\""},
        {"Applications: 0\nMax Benefit: 1\nMax CPU Usage: 1\nMax Levels: 1\nData Case: 0\n" +
             block1,
         "line 6: expected the end of the file after the header (Applications: 0), found "
         "\"Application 1\""},
    };
    for (const auto &c : cases)
        expect_refused_by_both(c.text, c.message);
    // The same nonsense is refused whichever application reads the file.
    expect_refused_by_both(cases[0].text, cases[0].message, 1);

    // The good file itself, with white space at its end, is read.
    write(good + "\n \n");
    // Runs in the test process, so a refusal would end the whole test program, not just fail a
    // check.
    read();
    EXPECT_EQ(app(1).benefit, 3u);
}

// Files that follow the format read as they always did, in both readers: the
// bundled file, level numbers from 0 or from 1, several values on a line.
TEST_F(LAYOUT(AppFile), GoodFilesReadTheSameInBothReaders)
{
    // Builds the table a reader should produce, from rows of relative CPU, relative benefit and
    // period. There may be at most nine rows, the size of the table's arrays.
    auto table = [](uint32_t benefit, double cpu, std::vector<std::vector<double>> rows) {
        application_benefit_t t;
        // The tables are compared with memcmp over their whole size, so the rows past num_levels
        // must be zero here too.
        memset(&t, 0, sizeof t);
        t.benefit = benefit;
        t.cpu_usage = cpu;
        t.num_levels = (uint32_t)rows.size();
        for (size_t j = 0; j < rows.size(); j++) {
            t.relative_cpu_usage[j] = rows[j][0];
            t.relative_benefit[j] = rows[j][1];
            t.period[j] = (int32_t)rows[j][2];
        }
        return t;
    };
    // Expected for each of the bundled file's three applications, which differ only in benefit. A
    // change to the rows in that file has to be made here as well.
    const std::vector<std::vector<double>> bundled_rows = {
        {1.00, 1.00, 16666}, {0.67, 0.90, 25000}, {0.42, 0.75, 40000},
        {0.25, 0.55, 66666}, {0.08, 0.30, 200000}, {0.00, 0.00, 500000}};
    std::ifstream in(QOS_SOURCE_DIR "/media/tavo_app_list");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bundled((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened gives an empty string rather than an error, so this is where a
    // wrong path shows up.
    ASSERT_FALSE(bundled.empty());
    // Also covers the largest level count, 9, an application whose benefit and CPU usage are 0,
    // figures written without a leading zero, and a last line with no newline.
    const std::string from1 =
        "Applications: 2\nMax Benefit: 100\nMax CPU Usage: 1.5\nMax Levels: 3\nData Case: 4\n"
        "Application 1\nBenefit: 0\nCPU Usage: 0\nNum Levels: 1\n"
        "level rel_cpu rel_benefit period(ms)\n1 0 0 999999\n"
        "Application 2\nBenefit: 30\nCPU Usage: 0.25\nNum Levels: 9\n"
        "level rel_cpu rel_benefit period(ms)\n1 1 1 10000\n2 .9 .9 20000\n3 .8 .8 30000\n"
        "4 .7 .7 40000 5 .6 .6 50000 6 .5 .5 60000\n7 .4 .4 70000\n8 .3 .3 80000\n9 0 0 90000";
    // Figures right at the limit, the shortest period, the largest benefit, and a
    // negative maximum.
    const std::string at_limit =
        "Applications: 2\nMax Benefit: 2147483647\nMax CPU Usage: -1e15\nMax Levels: 1\n"
        "Data Case: 0\nApplication 1\nBenefit: 2147483647\nCPU Usage: 5e14\nNum Levels: 2\n"
        "level rel_cpu rel_benefit period(ms)\n0 1 1 999999\n1 1e-3 1e-300 1000\n"
        "Application 2\nBenefit: 0\nCPU Usage: 0.5\nNum Levels: 1\n"
        "level rel_cpu rel_benefit period(ms)\n0 1e15 1e15 1000\n";
    struct {
        const char *name;
        std::string text;
        // Rows are stored by position, not by the level number in the file: in the file numbered
        // from 1, row "1" is expected at index 0. In the file at the limit, 0.5 x 1e15 = 5e14
        // stands beside the other application's 5e14, which makes exactly 1e15 and is accepted.
        std::vector<application_benefit_t> tables;
    } cases[] = {
        {"at the limit", at_limit,
         {table(2147483647u, 5e14, {{1, 1, 999999}, {1e-3, 1e-300, 1000}}),
          table(0, 0.5, {{1e15, 1e15, 1000}})}},
        {"bundled", bundled,
         {table(10, 0.51, bundled_rows), table(6, 0.51, bundled_rows), table(3, 0.51, bundled_rows)}},
        {"levels from 1", from1,
         {table(0, 0.0, {{0, 0, 999999}}),
          table(30, 0.25, {{1, 1, 10000}, {.9, .9, 20000}, {.8, .8, 30000}, {.7, .7, 40000},
                           {.6, .6, 50000}, {.5, .5, 60000}, {.4, .4, 70000}, {.3, .3, 80000},
                           {0, 0, 90000}})}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        // Needed because the reader's own reset leaves old figures in place. Rows from the
        // previous case, beyond the new level count, would make memcmp fail.
        memset(bdata, 0, sizeof *bdata);
        read();
        // Stops the test if the count is wrong, since the loop would otherwise compare tables that
        // the file did not fill.
        ASSERT_EQ(bdata->num_apps, (int)c.tables.size());
        for (size_t i = 0; i < c.tables.size(); i++) {
            // A copy, because the expected CPU usage is adjusted below for the manager's table
            // after being compared with the application's.
            application_benefit_t want = c.tables[i];
            StdoutCapture cap;
            // Selects which application's block get_app puts into mybdata, counting from 0.
            proc_num = (int)i;
            memset(&mybdata, 0, sizeof mybdata);  // as in a fresh process
            get_app(path_.c_str());
            cap.stop();
            // The application keeps the values as declared.
            EXPECT_EQ(memcmp(&mybdata, &want, sizeof want), 0) << "application " << i + 1;
            // The manager floors a declared CPU usage of 0.
            if (want.cpu_usage == 0.0)
                want.cpu_usage = 0.001;
            // With the factor at 0 the two readers' tables differ only where the declared CPU
            // usage is 0: the application keeps 0 and the manager holds 0.001.
            EXPECT_EQ(memcmp(&app((int)i), &want, sizeof want), 0) << "application " << i + 1;
        }
    }
}

TEST_F(LAYOUT(AppFile), DumpShowsConfigurationAndRowsFromOne)
{
    // The options must be parsed before the file is read: the reader applies the -e factor as it
    // stores each CPU usage, and get_options would reset data_case afterwards.
    Args args({"decide", "-a", "2", "-o", "2", "-s", "1", "-l", "3", "-e", "0.5", "-v", "0.25"});
    char *name = nullptr;
    {
        // The inner block ends this capture before read() starts one of its own.
        StdoutCapture cap;
        get_options(args.argc(), args.argv(), bdata, &name);
    }
    write(two_apps);
    read();
    StdoutCapture cap;
    dump_bdata();
    // The CPU usages include the factor of 1.5: 0.5 becomes 0.75, and 0.25 becomes 0.375, printed
    // as 0.38. Levels are numbered from 1 in the dump although the file numbers them from 0.
    // Options not given on the command line show their defaults, such as 100 for the processing
    // time.
    EXPECT_EQ(cap.stop(),
              "Applications:  2\n"
              "Max Benefit:   100\n"
              "Max CPU Usage: 1.50\n"
              "Max Levels:    3\n"
              "Data Case:     4\n"
              "Algorithm:     2\n"
              "Option:        2\n"
              "Skip:          1\n"
              "Raise Limit    3.00\n"
              "QoS Recording  0\n"
              "Measure Idle   0\n"
              "MI Skip        0\n"
              "DER            0\n"
              "DER Weight     0\n"
              "Variance       0.25\n"
              "Error          0.50\n"
              "Proc Time      100.000000\n"
              "\nApplication 1\n"
              "Benefit:    50\n"
              "CPU Usage:  0.75\n"
              "Num Levels: 3\n"
              "level\trel_cpu\trel_benefit\tperiod(ms)\n"
              "1\t1.00\t1.00\t40000\n"
              "2\t0.50\t0.70\t80000\n"
              "3\t0.00\t0.00\t999999\n"
              "\nApplication 2\n"
              "Benefit:    30\n"
              "CPU Usage:  0.38\n"
              "Num Levels: 2\n"
              "level\trel_cpu\trel_benefit\tperiod(ms)\n"
              "1\t1.00\t1.00\t33333\n"
              "2\t0.20\t0.10\t66666\n");
}

}  // namespace
