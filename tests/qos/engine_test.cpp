// Recomputation of current values and totals, the trace dumps, the decision
// step act, DISTRIBUTED's manager side and the FAIR rule, in the layout this
// file is compiled for.
#include <cmath>
#include <vector>

#include "qos_test_util.h"

using qos_test::run_child;
using qos_test::SegmentTest;
using qos_test::StdoutCapture;

namespace {

// Gives the recomputation tests a suite name of their own in each layout; everything they share
// comes from SegmentTest.
class LAYOUT(UpdateQdata) : public SegmentTest {};

// Each table has three rows, so level 2 is the last one. An application enters the totals only
// below that index: applications 0 and 1 count, giving 0.1 + 0.1 CPU and 100 + 120 benefit.
// Application 2 keeps its own current values but stays out of both sums.
TEST_F(LAYOUT(UpdateQdata), CountsOnlyLevelsAboveTheLastAndGoneHasNoRow)
{
    bdata->num_apps = 4;
    for (int i = 0; i < 4; i++)
        set_app(i, 100 * (i + 1), 0.1 * (i + 1), {1.0, 0.5, 0.2}, {1.0, 0.6, 0.1});
    // Row -1 of the CPU column would be the last benefit slot: make it loud.
    bdata->application[3].relative_benefit[8] = 123.0;
    // LEVEL_GONE is negative, so using it as a table index without a check would read in front of
    // the row array. The 123.0 planted above would then show up in application 3's values.
    set_levels({0, 1, 2, LEVEL_GONE});
    update_qdata();

    EXPECT_EQ(+qdata->num_running_apps, 2);
    EXPECT_DOUBLE_EQ(+qdata->cpu_usage, 0.1 + 0.2 * 0.5);
    EXPECT_DOUBLE_EQ(+qdata->benefit, 100.0 + 200.0 * 0.6);
    // The application at its last level keeps values from its last row.
    EXPECT_DOUBLE_EQ(+qdata->application[2].current_cpu_usage, 0.3 * 0.2);
    EXPECT_DOUBLE_EQ(+qdata->application[2].current_benefit, 300.0 * 0.1);
    // The one that has left costs and gives nothing.
    EXPECT_EQ(+qdata->application[3].current_cpu_usage, 0.0);
    EXPECT_EQ(+qdata->application[3].current_benefit, 0.0);
    EXPECT_EQ(level(3), LEVEL_GONE);
}

// The two ways of filling the totals differ for a table with one row, where level 0 is both the
// highest and the last. all_highest counts it, giving 0.4 + 0.2 CPU, while update_qdata leaves it
// out and only the 0.2 of application 1 remains.
TEST_F(LAYOUT(UpdateQdata), OneLevelTableCountsForAllHighestOnly)
{
    bdata->num_apps = 2;
    set_app(0, 10, 0.4, {1.0}, {1.0});
    set_app(1, 20, 0.2, {1.0, 0.5}, {1.0, 0.5});
    all_highest();
    EXPECT_EQ(+qdata->num_running_apps, 2);
    EXPECT_DOUBLE_EQ(+qdata->cpu_usage, 0.6);
    update_qdata();
    EXPECT_EQ(+qdata->num_running_apps, 1);
    EXPECT_DOUBLE_EQ(+qdata->cpu_usage, 0.2);
    EXPECT_DOUBLE_EQ(+qdata->benefit, 20.0);
}

// With no levels there is no last level to sit on, so application 0 at level 0 still counts and
// its row 0 is used: 0.5 * 0.5 CPU. The benefit of application 1 is the largest 32-bit unsigned
// value; taken as signed it would be -1 and pull the total below 5.
TEST_F(LAYOUT(UpdateQdata), ZeroLevelTableCountsAndLargeBenefitStaysUnsigned)
{
    bdata->num_apps = 2;
    set_app(0, 5, 0.5, {}, {});
    bdata->application[0].relative_cpu_usage[0] = 0.5;
    bdata->application[0].relative_benefit[0] = 1.0;
    set_app(1, 4294967295u, 0.1, {1.0, 0.0}, {0.5, 0.0});
    set_levels({0, 0});
    update_qdata();
    EXPECT_EQ(+qdata->num_running_apps, 2);
    EXPECT_DOUBLE_EQ(+qdata->application[1].current_benefit, 4294967295.0 * 0.5);
    EXPECT_DOUBLE_EQ(+qdata->benefit, 5.0 + 4294967295.0 * 0.5);
    EXPECT_DOUBLE_EQ(+qdata->cpu_usage, 0.25 + 0.1);
}

TEST_F(LAYOUT(UpdateQdata), NoApplicationsDumpsHeadingAndZeroTotals)
{
    bdata->num_apps = 0;
    // Stale totals are planted so that the zeros expected below must have been written by
    // update_qdata, even though there is no application to loop over.
    qdata->num_running_apps = 7;
    qdata->cpu_usage = 3.0;
    update_qdata();
    EXPECT_EQ(+qdata->num_running_apps, 0);
    EXPECT_EQ(+qdata->cpu_usage, 0.0);
    EXPECT_EQ(+qdata->benefit, 0.0);
    StdoutCapture cap;
    dump_qdata();
    EXPECT_EQ(cap.stop(),
              "\nQOS Data\n0 running applications\nApp\tLevel\tCPU\tBenefit\nTotal:\t\t0.00\t0.00\n");
}

// Levels are stored from 0 but printed from 1, so stored level 1 shows as 2/4 and LEVEL_GONE shows
// as 0/4.
TEST_F(LAYOUT(UpdateQdata), DumpsShowLevelsFromOneAndDump2SumsEveryone)
{
    bdata->num_apps = 3;
    set_app(0, 10, 0.5, {1.0, 0.5, 0.25, 0.1}, {1.0, 0.5, 0.25, 0.1});
    set_app(1, 20, 0.4, {1.0, 0.5, 0.25, 0.1}, {1.0, 0.5, 0.25, 0.1});
    set_app(2, 30, 0.2, {1.0, 0.5, 0.25, 0.1}, {1.0, 0.5, 0.25, 0.1});
    set_levels({1, 3, LEVEL_GONE});
    update_qdata();
    StdoutCapture cap;
    dump_qdata();
    dump_qdata2();
    // Application 2 is at its last level: its row shows 0.4 * 0.1 = 0.04 CPU and 20 * 0.1 = 2.00
    // benefit, yet the Total line has only application 1's 0.25 and 5.00. The dump_qdata2 line
    // adds up every application instead, which gives 0.29 and 7.00.
    EXPECT_EQ(cap.stop(),
              "\nQOS Data\n"
              "1 running applications\n"
              "App\tLevel\tCPU\tBenefit\n"
              "1\t2/4\t0.25\t5.00\n"
              "2\t4/4\t0.04\t2.00\n"
              "3\t0/4\t0.00\t0.00\n"
              "Total:\t\t0.25\t5.00\n"
              "\t2-0.25(0.00)\t4-0.04(0.00)\t0-0.00(0.00)\t0.29(0.00 - 0.00),7.00\n");
}

#ifdef QOS_ADAPTIVE_BUILD
// The adaptive-player build recomputes the parts it is given.
TEST_F(LAYOUT(UpdateQdata), WorksOnThePartsPassed)
{
    bds_t *b = static_cast<bds_t *>(calloc(1, sizeof(bds_t)));
    // The zeroed block leaves current_level at 0, the top of the two levels set up here, so the
    // application counts without any level being set.
    qos_t *q = static_cast<qos_t *>(calloc(1, sizeof(qos_t)));
    b->num_apps = 1;
    b->application[0].benefit = 8;
    b->application[0].cpu_usage = 0.5;
    b->application[0].num_levels = 2;
    b->application[0].relative_cpu_usage[0] = 1.0;
    b->application[0].relative_benefit[0] = 1.0;
    // A marker in the segment's own part: the call below computes 1, so a write to the wrong part
    // would replace the 5.
    qdata->num_running_apps = 5;
    EXPECT_EQ(update_qdata(b, q), 0);
    EXPECT_EQ(+q->num_running_apps, 1);
    EXPECT_DOUBLE_EQ(+q->cpu_usage, 0.5);
    EXPECT_DOUBLE_EQ(+q->benefit, 8.0);
    EXPECT_EQ(+qdata->num_running_apps, 5);  // the segment's part is untouched
    free(b);
    free(q);
}
#endif

// ---------------------------------------------------------------------------
// act and DISTRIBUTED

class LAYOUT(Act) : public SegmentTest {
protected:
    // Three applications use the same CPU share and differ only in benefit (10, 20, 30), each with
    // three levels, so level 2 is the lowest. Tests choose the algorithm and the levels
    // themselves.
    void SetUp() override
    {
        SegmentTest::SetUp();
        bdata->num_apps = 3;
        bdata->option = 1;
        bdata->raise_limit = 2.0f;
        for (int i = 0; i < 3; i++)
            set_app(i, 10 * (i + 1), 0.3, {1.0, 0.5, 0.25}, {1.0, 0.6, 0.2});
        set_going({1, 1, 1});
    }
};

// The values 0 and 5 lie just outside the algorithm numbers 1 to 4. act ends the process for them,
// so it has to run in a child or it would take the test program with it.
TEST_F(LAYOUT(Act), BadAlgorithmExitsZeroAndChangesNothing)
{
    for (int algorithm : {0, 5}) {
        bdata->algorithm = algorithm;
        set_levels({1, 1, 0});
        // No recomputation over three applications can produce 42, so finding it afterwards shows
        // that the totals were not touched.
        qdata->num_running_apps = 42;
        auto r = run_child([] { act(OP_LOWER, 0.0); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Bad algorithm selection\n");
        EXPECT_EQ(level(0), 1);
        EXPECT_EQ(level(1), 1);
        EXPECT_EQ(level(2), 0);
        EXPECT_EQ(+qdata->num_running_apps, 42);
    }
}

// Applications 0 and 2 are at their last level and application 1 has left, so there is no
// candidate under any of the four algorithms. act must then return before drawing a misser or
// recomputing, which the markers 9 and 42 reveal.
TEST_F(LAYOUT(Act), LowerWithNothingLowerableReturnsChangingNothing)
{
    for (int algorithm = 1; algorithm <= 4; algorithm++) {
        bdata->algorithm = algorithm;
        set_levels({2, LEVEL_GONE, 2});
        qdata->misser = 9;
        qdata->num_running_apps = 42;
        // The limit turns a search that never finds a candidate into a failed assertion instead of
        // a hanging test.
        auto r = run_child([] { act(OP_LOWER, 0.5); }, 20);
        ASSERT_FALSE(r.timed_out) << "algorithm " << algorithm;
        EXPECT_TRUE(r.returned);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(level(0), 2);
        EXPECT_EQ(level(1), LEVEL_GONE);
        EXPECT_EQ(level(2), 2);
        EXPECT_EQ(+qdata->misser, 9);
        EXPECT_EQ(+qdata->num_running_apps, 42);
    }
}

// The initial step also brings back an application marked LEVEL_GONE. With all three at level 0
// the totals are 3 * 0.3 CPU and 10 + 20 + 30 benefit.
TEST_F(LAYOUT(Act), DistributedInitialPutsEveryoneAtTheTopAndRecomputes)
{
    bdata->algorithm = ALG_DISTRIBUTED;
    set_levels({2, 1, LEVEL_GONE});
    act(OP_INITIAL, 0.0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(level(i), 0);
    EXPECT_EQ(+qdata->num_running_apps, 3);
    EXPECT_DOUBLE_EQ(+qdata->cpu_usage, 0.9);
    EXPECT_DOUBLE_EQ(+qdata->benefit, 60.0);
#ifndef QOS_ADAPTIVE_BUILD
    EXPECT_EQ(+qdata->raise_limit, 2.0f);
#endif
}

TEST_F(LAYOUT(Act), DistributedLowersOnlyTheDrawnLowerableApplication)
{
    bdata->algorithm = ALG_DISTRIBUTED;
    set_levels({2, 0, LEVEL_GONE});
    // Only application 1 can be lowered here, so the outcome does not depend on the random draw.
    act(OP_LOWER, 0.0);
    EXPECT_EQ(+qdata->misser, 1);
    EXPECT_EQ(level(0), 2);
    EXPECT_EQ(level(1), 1);
    EXPECT_EQ(level(2), LEVEL_GONE);

    // With two candidates every draw lands on one of them.
    set_levels({0, 0, 2});
    for (int k = 0; k < 3; k++) {
        act(OP_LOWER, 0.0);
        EXPECT_TRUE(qdata->misser == 0 || qdata->misser == 1);
    }
    // Two applications with two steps each can absorb four lowerings, so each of the three calls
    // finds a candidate and moves one level. An application drawn twice reaches level 2 and drops
    // out of the next draw.
    EXPECT_EQ(level(0) + level(1), 3);
    EXPECT_EQ(level(2), 2);
}

// The application to lower is drawn once, among a snapshot of the
// applications that can be lowered: a draw that fell on one that cannot is
// not repeated (levels that move meanwhile could keep such a loop going).
TEST_F(LAYOUT(Act), TheMisserIsOneDrawAmongTheLowerable)
{
    bdata->algorithm = ALG_DISTRIBUTED;
    // A seed whose first draw over all three applications falls on the
    // third, which sits at its lowest level.
    long seed = 1;
    // The search ends at a seed whose first draw is at least 2/3. Doubled and truncated, that same
    // draw gives 1, so it picks the second of two candidates in both rounds below.
    for (;; seed++) {
        srand48(seed);
        if ((int)(3 * drand48()) == 2) break;
    }
    // Seeding again replays the sequence, so r1 is the draw act will make and r2 the one that must
    // still be unused afterwards.
    srand48(seed);
    double r1 = drand48(), r2 = drand48();
    for (auto levels : {std::vector<int32_t>{0, 1, 2}, std::vector<int32_t>{LEVEL_GONE, 0, 1}}) {
        for (int i = 0; i < 3; i++) qdata->application[i].current_level = levels[i];
        srand48(seed);
        act(OP_LOWER, 0.0);
        // Candidates: applications 0 and 1, or application 1 and 2.
        int first = levels[0] == LEVEL_GONE ? 1 : 0;
        // For levels 0, 1, 2 this is 0 + 1, application 1; for LEVEL_GONE, 0, 1 it is 1 + 1,
        // application 2. Either one goes from level 1 to level 2.
        int drawn = first + (int)(2 * r1);
        EXPECT_EQ(+qdata->misser, drawn);
        EXPECT_EQ(level(drawn), levels[drawn] + 1);
        // If act had drawn a second time, r2 would be used up and the generator would return a
        // later value.
        EXPECT_EQ(drand48(), r2) << "one draw per step";
    }
}

// DISTRIBUTED does not raise from this step: the levels stay as they are and only the message
// appears. The threshold still goes back from the planted 7 to the configured 2.
TEST_F(LAYOUT(Act), DistributedRaiseOnlyPrintsAndResetsTheThreshold)
{
    bdata->algorithm = ALG_DISTRIBUTED;
    set_levels({1, 1, 1});
#ifndef QOS_ADAPTIVE_BUILD
    qdata->raise_limit = 7.0f;
#endif
    StdoutCapture cap;
    act(OP_RAISE, 1.0);
    EXPECT_EQ(cap.stop(), "Can't increase based on missed deadline\n");
    EXPECT_EQ(level(0), 1);
    EXPECT_EQ(level(1), 1);
    EXPECT_EQ(level(2), 1);
#ifndef QOS_ADAPTIVE_BUILD
    EXPECT_EQ(+qdata->raise_limit, 2.0f);
#endif
}

#ifndef QOS_ADAPTIVE_BUILD
// Each raise that finds nothing adds raise_increment: 2.0 + 0.5 + 0.5 = 3.0. The first step that
// does change a level puts the threshold back to the configured 2.0.
TEST_F(LAYOUT(Act), ThresholdGrowsAfterEveryStepThatDidNothing)
{
    bdata->algorithm = ALG_FAIR;
    bdata->raise_increment = 0.5f;
    set_levels({0, 0, 0});
    act(OP_INITIAL, 0.0);
    EXPECT_EQ(+qdata->raise_limit, 2.0f);
    act(OP_RAISE, 1.0);  // everyone at the top: nothing to raise
    act(OP_RAISE, 1.0);
    EXPECT_EQ(+qdata->raise_limit, 3.0f);
    act(OP_LOWER, 0.0);  // FAIR lowering acts
    EXPECT_EQ(+qdata->raise_limit, 2.0f);
}
#endif

// The misser is drawn among applications with a lower level left, whether going or not, so it may
// be 0 or 1. FAIR ignores that draw and skips those not going, so application 1 is lowered
// although application 0 uses the most CPU.
TEST_F(LAYOUT(Act), FairLowerStillDrawsTheMisserButLowersByItsOwnRule)
{
    bdata->algorithm = ALG_FAIR;
    set_levels({0, 0, 2});
    set_going({0, 1, 1});  // application 0 is drawable but not running
    bdata->application[0].cpu_usage = 0.9;
    // The CPU figure was changed behind the current values, which must be brought up to date
    // before the step compares consumers.
    update_qdata();
    act(OP_LOWER, 0.0);
    EXPECT_TRUE(qdata->misser == 0 || qdata->misser == 1);
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(level(1), 1);
    EXPECT_EQ(level(2), 2);
    // Being counted depends on the level alone: application 0 is not going but still counts, while
    // application 2 at its last level does not.
    EXPECT_EQ(+qdata->num_running_apps, 2);
}

// ---------------------------------------------------------------------------
// FAIR

struct FairCase {
    const char *name;
    // 1 ranks by CPU use, 2 by CPU use per benefit, and the 3 used below takes the first candidate
    // in index order.
    int option;
    int op;
    double idle;  // < 0: exactly the CPU step of application `step_of`
    // CPU share at level 0, one entry per application; its length sets the number of applications,
    // so the other lists must match it.
    std::vector<double> cpu;
    // Left empty, every application gets a benefit of 100.
    std::vector<uint32_t> benefit;
    std::vector<int> levels;
    std::vector<int> going;
    std::vector<int> expected;
    // What cpu_usage returns. A lowering without a candidate still expects TRUE, whereas a raise
    // that changes nothing expects FALSE.
    boole result;
    int step_of = 0;
    double idle_below_step = 0;  // 1: the idle is one ulp below that step
};

// googletest finds this overload through the namespace of FairCase and prints the case name in
// failure messages instead of raw bytes.
void PrintTo(const FairCase &c, std::ostream *os) { *os << c.name; }

class LAYOUT(Fair) : public SegmentTest, public ::testing::WithParamInterface<FairCase> {};

TEST_P(LAYOUT(Fair), Decides)
{
    const FairCase &c = GetParam();
    int n = (int)c.cpu.size();
    bdata->num_apps = n;
    bdata->option = c.option;
    for (int i = 0; i < n; i++) {
        // Four levels, so 3 is the lowest. The CPU steps are uneven: 0.1, 0.1 and then 0.7 of the
        // application's share, which makes leaving level 3 expensive.
        set_app(i, c.benefit.empty() ? 100 : c.benefit[i], c.cpu[i], {1.0, 0.9, 0.8, 0.1},
                {1.0, 0.75, 0.5, 0.0});
        qdata->application[i].current_level = c.levels[i];
        rdata->application[i].going = c.going[i];
    }
    update_qdata();
    double idle = c.idle;
    if (idle < 0) {
        const application_benefit_t *a = &bdata->application[c.step_of];
        int l = c.levels[c.step_of];
        // The idle time is worked out from the stored table values because a literal such as 0.05
        // for 0.5 * (1.0 - 0.9) could differ in the last bit and spoil the test of equality. Row l
        // - 1 is read, so the chosen application must start at level 1 or lower down the table.
        idle = a->cpu_usage * (a->relative_cpu_usage[l - 1] - a->relative_cpu_usage[l]);
        // One representable value less than the step is the closest idle time that must still be
        // refused.
        if (c.idle_below_step)
            idle = std::nextafter(idle, 0.0);
    }
    EXPECT_EQ(cpu_usage(c.op, idle), c.result);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(level(i), c.expected[i]) << "application " << i;
}

// A call moves at most one application by one level. For the ratio cases, 0.5 / 100 = 0.005 ranks
// below 0.3 / 10 = 0.03, so the smaller consumer can be the one lowered.
const FairCase fair_cases[] = {
    {"LowerTieKeepsLowerIndex", 1, OP_LOWER, 0, {0.4, 0.4, 0.2}, {}, {0, 0, 0}, {1, 1, 1}, {1, 0, 0}, TRUE},
    {"LowerTakesLargest", 1, OP_LOWER, 0, {0.2, 0.4, 0.3}, {}, {0, 0, 0}, {1, 1, 1}, {0, 1, 0}, TRUE},
    {"LowerSkipsNotGoing", 1, OP_LOWER, 0, {0.9, 0.4, 0.2}, {}, {0, 0, 0}, {0, 1, 1}, {0, 1, 0}, TRUE},
    {"LowerSkipsLowest", 1, OP_LOWER, 0, {0.9, 0.4, 0.2}, {}, {3, 0, 0}, {1, 1, 1}, {3, 1, 0}, TRUE},
    {"LowerSkipsGone", 1, OP_LOWER, 0, {0.9, 0.4, 0.2}, {}, {-1, 3, 3}, {1, 1, 1}, {-1, 3, 3}, TRUE},
    {"LowerNoCandidate", 1, OP_LOWER, 0, {0.9, 0.4, 0.2}, {}, {3, 3, 3}, {1, 1, 1}, {3, 3, 3}, TRUE},
    {"RaiseTieKeepsLowerIndex", 1, OP_RAISE, 1.0, {0.4, 0.4, 0.4}, {}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, TRUE},
    {"RaiseTakesSmallest", 1, OP_RAISE, 1.0, {0.4, 0.2, 0.4}, {}, {1, 1, 1}, {1, 1, 1}, {1, 0, 1}, TRUE},
    {"RaiseStepEqualToIdle", 1, OP_RAISE, -1, {0.5, 0.9}, {}, {1, 1}, {1, 1}, {0, 1}, TRUE},
    {"RaiseStepAboveIdle", 1, OP_RAISE, -1, {0.5, 0.9}, {}, {1, 1}, {1, 1}, {1, 1}, FALSE, 0, 1},
    // Application 0 (smallest consumer at level 3) needs 0.35; application 1
    // would fit, but no second candidate is tried.
    {"RaiseNoSecondCandidate", 1, OP_RAISE, 0.1, {0.5, 0.5}, {}, {3, 1}, {1, 1}, {3, 1}, FALSE},
    {"RaiseSkipsGoneAndNotGoing", 1, OP_RAISE, 1.0, {0.1, 0.1, 0.5}, {}, {-1, 2, 2}, {1, 0, 1}, {-1, 2, 1}, TRUE},
    {"RaiseAllAtTop", 1, OP_RAISE, 1.0, {0.1, 0.1}, {}, {0, 0}, {1, 1}, {0, 0}, FALSE},
    {"OtherOptionLowersFirstCandidate", 3, OP_LOWER, 0, {0.1, 0.9, 0.5}, {}, {3, 0, 0}, {1, 1, 1}, {3, 1, 0}, TRUE},
    {"OtherOptionRaisesFirstCandidate", 3, OP_RAISE, 1.0, {0.9, 0.1}, {}, {1, 1}, {1, 1}, {0, 1}, TRUE},
    {"ProportionalLowersHighestRatio", 2, OP_LOWER, 0, {0.5, 0.3}, {100, 10}, {0, 0}, {1, 1}, {0, 1}, TRUE},
    {"ProportionalRaisesLowestRatio", 2, OP_RAISE, 1.0, {0.3, 0.5}, {10, 100}, {1, 1}, {1, 1}, {1, 0}, TRUE},
    // A zero benefit ranks as an infinite ratio: lowered first, raised last.
    {"ProportionalZeroBenefitLoweredFirst", 2, OP_LOWER, 0, {0.9, 0.1, 0.9}, {100, 0, 100}, {0, 0, 0}, {1, 1, 1}, {0, 1, 0}, TRUE},
    {"ProportionalZeroBenefitRaisedLast", 2, OP_RAISE, 1.0, {0.1, 0.9}, {0, 100}, {1, 1}, {1, 1}, {1, 0}, TRUE},
    {"ProportionalTwoZeroBenefitsTie", 2, OP_LOWER, 0, {0.1, 0.2}, {0, 0}, {0, 0}, {1, 1}, {1, 0}, TRUE},
    {"UnknownOp", 1, 3, 1.0, {0.1}, {}, {1}, {1}, {1}, FALSE},
};

QOS_INSTANTIATE(Cases, LAYOUT(Fair), ::testing::ValuesIn(fair_cases),
                         [](const ::testing::TestParamInfo<FairCase> &info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters and digits.
                             return std::string(info.param.name);
                         });

// Calls the FAIR rule directly, without act. No idle CPU is needed for the initial step, and it
// reports TRUE.
TEST_F(LAYOUT(Act), FairInitialPutsEveryoneAtTheTop)
{
    set_levels({2, 1, 2});
    EXPECT_EQ(cpu_usage(OP_INITIAL, 0.0), TRUE);
    EXPECT_EQ(level(0) + level(1) + level(2), 0);
}

// myrandom maps one draw of drand48 onto [dmin, dmax).
TEST(LAYOUT(Random), ScalesOneDrawOntoTheRange)
{
    srand48(12345);
    // The three draws are recorded first and the same seed is set again, so each myrandom call can
    // be checked against the draw it must consume.
    double r1 = drand48(), r2 = drand48(), r3 = drand48();
    srand48(12345);
    EXPECT_DOUBLE_EQ(myrandom(2.0, 3.0), 2.0 + r1);
    // A range that starts below zero shows that the width, 6 - (-4) = 10, is what scales the draw,
    // and not the upper bound.
    EXPECT_DOUBLE_EQ(myrandom(-4.0, 6.0), -4.0 + r2 * 10.0);
    EXPECT_DOUBLE_EQ(drand48(), r3) << "one draw per call";
}

}  // namespace
