// OPTIMAL (optimize, the level-code odometer myincr) and CONSTRAINED
// OPTIMAL (optimize_one_move), in the layout this file is compiled for.
#include <regex>
#include <vector>

#include "qos_test_util.h"

using qos_test::SegmentTest;
using qos_test::StdoutCapture;

namespace {

const std::regex elapsed_re("elapsed: [0-9]+\\.[0-9][0-9] secs\n");

// Splits the trace into the part before the elapsed line(s) and checks
// that the rest is exactly `elapsed_lines` elapsed lines.
std::string trace_without_elapsed(const std::string &out, int elapsed_lines)
{
    std::string rest = out;
    for (int k = 0; k < elapsed_lines; k++) {
        size_t at = rest.rfind("elapsed: ");
        if (at == std::string::npos) {
            ADD_FAILURE() << "no elapsed line in " << out;
            return out;
        }
        std::string line = rest.substr(at);
        EXPECT_TRUE(std::regex_match(line, elapsed_re)) << line;
        rest = rest.substr(0, at);
    }
    return rest;
}

class LAYOUT(Optimize) : public SegmentTest {
protected:
    std::string run(int op, double idle, boole expected)
    {
        StdoutCapture cap;
        boole result = optimize(op, idle);
        std::string out = cap.stop();
        EXPECT_EQ(result, expected);
        return trace_without_elapsed(out, 1);
    }
};

TEST_F(LAYOUT(Optimize), OdometerVisitsEveryCombinationFirstApplicationFastest)
{
    bdata->num_apps = 3;
    bdata->application[0].num_levels = 2;
    bdata->application[1].num_levels = 3;
    bdata->application[2].num_levels = 2;
    std::vector<uint32_t> codes;
    uint32_t j = 0;
    for (; j < mypow[3]; j = myincr(j))
        codes.push_back(j);
    EXPECT_EQ(codes, (std::vector<uint32_t>{0, 1, 10, 11, 20, 21, 100, 101, 110, 111, 120, 121}));
    EXPECT_EQ(j, 1000u);
    EXPECT_EQ(mypow[10], 0u);
}

TEST_F(LAYOUT(Optimize), InitialWithNobodyGoingTakesTheFirstCode)
{
    bdata->num_apps = 3;
    for (int i = 0; i < 3; i++)
        set_app(i, 10, 0.5, {1.0, 0.5}, {1.0, 0.5});
    set_levels({1, 1, 1});
    EXPECT_EQ(run(OP_INITIAL, 0.0, TRUE), "Optimizing...\n000 -- CPU: 0.00, Benefit: 0.00\n");
    EXPECT_EQ(level(0) + level(1) + level(2), 0);
}

TEST_F(LAYOUT(Optimize), EqualBenefitsKeepTheFirstInEnumerationOrder)
{
    bdata->num_apps = 2;
    set_app(0, 10, 0.5, {1.0, 0.5}, {1.0, 0.5});
    set_app(1, 10, 0.75, {1.0, 0.25}, {1.0, 0.5});
    set_going({1, 1});
    // 00 needs 1.25; code 1 (levels 1,0) and code 10 (levels 0,1) both give 15.
    EXPECT_EQ(run(OP_INITIAL, 0.0, TRUE), "Optimizing...\n10 -- CPU: 1.00, Benefit: 15.00\n");
    EXPECT_EQ(level(0), 1);
    EXPECT_EQ(level(1), 0);
}

TEST_F(LAYOUT(Optimize), InitialWithNothingThatFitsStartsAtTheTop)
{
    bdata->num_apps = 1;
    set_app(0, 10, 2.0, {1.0, 0.8}, {1.0, 0.5});
    set_going({1});
    set_levels({1});
    EXPECT_EQ(run(OP_INITIAL, 0.0, TRUE), "Optimizing...\n");
    EXPECT_EQ(level(0), 0);
}

// A nearly idle processor sends every running application to its lowest
// level; one that has left stays gone, so a later raise cannot bring it back
// and count its CPU again.
TEST_F(LAYOUT(Optimize), LowerNearlyIdleSendsTheRunningToTheBottom)
{
    bdata->num_apps = 3;
    for (int i = 0; i < 3; i++)
        set_app(i, 10, 0.5, {1.0, 0.5, 0.1}, {1.0, 0.5, 0.1});
    set_going({1, 0, 1});
    set_levels({0, LEVEL_GONE, 1});
    qdata->cpu_usage = 0.019;
    EXPECT_EQ(run(OP_LOWER, 0.0, TRUE), "Optimizing...\nAlmost done\n");
    EXPECT_EQ(level(0), 2);
    EXPECT_EQ(level(1), LEVEL_GONE);
    EXPECT_EQ(level(2), 2);

    // The raise that follows leaves the gone application out.
    update_qdata();
    run(OP_RAISE, 1.0, TRUE);
    EXPECT_EQ(level(1), LEVEL_GONE);
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(level(2), 0);
}

TEST_F(LAYOUT(Optimize), LowerKeepsGoneAndZeroesNotGoing)
{
    bdata->num_apps = 3;
    set_app(0, 10, 0.6, {1.0, 0.5, 0.1}, {1.0, 0.8, 0.0});
    set_app(1, 10, 0.6, {1.0, 0.5, 0.1}, {1.0, 0.8, 0.0});
    set_app(2, 10, 0.6, {1.0, 0.5, 0.1}, {1.0, 0.8, 0.0});
    set_going({1, 1, 0});
    set_levels({0, LEVEL_GONE, 2});
    update_qdata();
    EXPECT_EQ(run(OP_LOWER, 0.0, TRUE), "Optimizing...\n1-10 -- CPU: 0.30, Benefit: 8.00\n");
    EXPECT_EQ(level(0), 1);
    EXPECT_EQ(level(1), LEVEL_GONE);
    EXPECT_EQ(level(2), 0);
}

TEST_F(LAYOUT(Optimize), LowerWithoutAFittingCombinationDropsEveryoneOneLevel)
{
    bdata->num_apps = 3;
    for (int i = 0; i < 3; i++)
        set_app(i, 10, 0.5, {1.0, 1.0, 1.0}, {1.0, 0.5, 0.1});
    set_going({1, 1, 1});
    set_levels({0, 2, LEVEL_GONE});
    update_qdata();
    EXPECT_EQ(run(OP_LOWER, 0.0, TRUE), "Optimizing...\n");
    EXPECT_EQ(level(0), 1);
    EXPECT_EQ(level(1), 2);
    EXPECT_EQ(level(2), LEVEL_GONE);
}

TEST_F(LAYOUT(Optimize), RaiseNeedsTwoHundredthsMoreAndRoomInIdle)
{
    bdata->num_apps = 1;
    set_app(0, 10, 0.5, {1.0, 0.99, 0.0}, {1.0, 0.5, 0.0});
    set_going({1});
    set_levels({1});
    update_qdata();
    EXPECT_EQ(run(OP_RAISE, 0.5, FALSE), "Optimizing...\n");  // adds only 0.005
    EXPECT_EQ(level(0), 1);

    set_app(0, 10, 0.5, {1.0, 0.5, 0.0}, {1.0, 0.5, 0.0});
    update_qdata();
    EXPECT_EQ(run(OP_RAISE, 0.1, FALSE), "Optimizing...\n");  // 0.25 more does not fit
    EXPECT_EQ(level(0), 1);
    EXPECT_EQ(run(OP_RAISE, 0.25, TRUE), "Optimizing...\n0 -- CPU: 0.50, Benefit: 10.00\n");
    EXPECT_EQ(level(0), 0);
}

TEST_F(LAYOUT(Optimize), OptionTwoLimitsStepsToOneLevelExceptInitially)
{
    bdata->num_apps = 1;
    set_app(0, 10, 0.5, {1.0, 0.99, 0.1}, {1.0, 0.1, 0.5});
    set_going({1});
    for (int option : {1, 2}) {
        bdata->option = option;
        set_levels({0});
        update_qdata();
        run(OP_LOWER, 0.0, TRUE);
        // Option 1 jumps to level 2; option 2 finds nothing and drops one level.
        EXPECT_EQ(level(0), option == 1 ? 2 : 1) << "option " << option;
    }
    set_app(0, 10, 0.5, {1.0, 0.99, 0.1}, {1.0, 0.1, 2.0});
    bdata->option = 2;
    set_levels({0});
    run(OP_INITIAL, 0.0, TRUE);
    EXPECT_EQ(level(0), 2);
}

TEST_F(LAYOUT(Optimize), TenApplicationsEnumerateNothing)
{
    bdata->num_apps = 10;
    for (int i = 0; i < 10; i++) {
        set_app(i, 10, 0.1, {1.0, 0.5}, {1.0, 0.5});
        rdata->application[i].going = 1;
        qdata->application[i].current_level = 0;
    }
    update_qdata();
    EXPECT_EQ(run(OP_LOWER, 0.0, TRUE), "Optimizing...\n");
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(level(i), 1);
    EXPECT_EQ(run(OP_RAISE, 1.0, FALSE), "Optimizing...\n");
    EXPECT_EQ(run(OP_INITIAL, 0.0, TRUE), "Optimizing...\n");
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(level(i), 0);
}

TEST_F(LAYOUT(Optimize), UnknownOpOnlyReportsTime)
{
    bdata->num_apps = 1;
    set_app(0, 10, 0.5, {1.0, 0.5}, {1.0, 0.5});
    set_levels({1});
    EXPECT_EQ(run(3, 1.0, FALSE), "");
    EXPECT_EQ(level(0), 1);
}

// ---------------------------------------------------------------------------
// CONSTRAINED OPTIMAL

class LAYOUT(OneMove) : public SegmentTest {
protected:
    std::string run(int op, double idle, boole expected, int elapsed_lines = 1)
    {
        StdoutCapture cap;
        boole result = optimize_one_move(op, idle);
        std::string out = cap.stop();
        EXPECT_EQ(result, expected);
        return trace_without_elapsed(out, elapsed_lines);
    }
    // Three two-level applications losing 5, 3 and 3 of benefit per step
    // and freeing 0.25, 0.05 and 0.25 of CPU.
    void three_apps(int option)
    {
        bdata->num_apps = 3;
        bdata->option = option;
        set_app(0, 10, 0.5, {1.0, 0.5}, {1.0, 0.5});
        set_app(1, 10, 0.5, {1.0, 0.9}, {1.0, 0.7});
        set_app(2, 10, 0.5, {1.0, 0.5}, {1.0, 0.7});
    }
};

TEST_F(LAYOUT(OneMove), LowerTakesTheSmallestLossFirstOnTies)
{
    three_apps(1);
    set_levels({0, 0, 0});
    EXPECT_EQ(run(OP_LOWER, 0.0, TRUE),
              "Optimizing...\n -- CPU: 0.25, Benefit: 5.00\n -- CPU: 0.05, Benefit: 3.00\n");
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(level(1), 1);
    EXPECT_EQ(level(2), 0);
}

TEST_F(LAYOUT(OneMove), LowerPerCpuAndOtherOptionsByBenefit)
{
    three_apps(2);  // 5/0.25 = 20, 3/0.05 = 60, 3/0.25 = 12
    set_levels({0, 0, 0});
    run(OP_LOWER, 0.0, TRUE);
    EXPECT_EQ(level(2), 1);
    three_apps(3);
    set_levels({0, 0, 0});
    run(OP_LOWER, 0.0, TRUE);
    EXPECT_EQ(level(1), 1);
    EXPECT_EQ(level(2), 0);
}

TEST_F(LAYOUT(OneMove), LowerSkipsGoneAndBottomButNotNotGoing)
{
    three_apps(1);
    set_going({0, 0, 0});
    set_levels({0, 1, LEVEL_GONE});
    EXPECT_EQ(run(OP_LOWER, 0.0, TRUE), "Optimizing...\n -- CPU: 0.25, Benefit: 5.00\n");
    EXPECT_EQ(level(0), 1);
    set_levels({1, 1, LEVEL_GONE});
    EXPECT_EQ(run(OP_LOWER, 0.0, TRUE), "Optimizing...\n");
    EXPECT_EQ(level(0), 1);
}

TEST_F(LAYOUT(OneMove), RaiseTakesTheLargestGainThatFits)
{
    three_apps(1);
    set_levels({1, 1, 0});
    EXPECT_EQ(run(OP_RAISE, 1.0, TRUE), "Optimizing...\n -- CPU: 0.25, Benefit: 5.00\n");
    EXPECT_EQ(level(0), 0);
    set_levels({1, 1, 0});
    EXPECT_EQ(run(OP_RAISE, 0.1, TRUE), "Optimizing...\n -- CPU: 0.05, Benefit: 3.00\n");
    EXPECT_EQ(level(1), 0);
    set_levels({1, 1, LEVEL_GONE});
    EXPECT_EQ(run(OP_RAISE, 0.01, FALSE), "Optimizing...\n");
    EXPECT_EQ(level(0), 1);
    EXPECT_EQ(level(1), 1);
}

// Per unit of CPU, a step that changes no CPU ranks by the sign of its
// benefit change: a free gain is taken first, a costly loss never.
TEST_F(LAYOUT(OneMove), ZeroCpuStepRanksWithoutNaN)
{
    bdata->num_apps = 3;
    bdata->option = 2;
    set_app(0, 10, 0.5, {1.0, 1.0}, {1.0, 0.5});  // no CPU step, loses 5
    set_app(1, 10, 0.5, {1.0, 1.0}, {1.0, 1.0});  // no CPU step, no benefit step
    set_app(2, 10, 0.5, {1.0, 0.5}, {1.0, 0.7});  // 3 / 0.25
    set_levels({0, 0, 0});
    run(OP_LOWER, 0.0, TRUE);
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(level(1), 0);
    EXPECT_EQ(level(2), 1);

    set_levels({1, 1, 1});
    run(OP_RAISE, 1.0, TRUE);
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(level(1), 1);
    EXPECT_EQ(level(2), 1);
}

TEST_F(LAYOUT(OneMove), InitialRunsTheFullSearchAndReportsTimeTwice)
{
    bdata->num_apps = 1;
    set_app(0, 10, 0.5, {1.0, 0.5}, {1.0, 0.5});
    set_going({1});
    set_levels({1});
    EXPECT_EQ(run(OP_INITIAL, 0.0, TRUE, 2), "Optimizing...\n0 -- CPU: 0.50, Benefit: 10.00\n");
    EXPECT_EQ(level(0), 0);
}

TEST_F(LAYOUT(OneMove), UnknownOpOnlyReportsTime)
{
    three_apps(1);
    set_levels({1, 1, 1});
    EXPECT_EQ(run(3, 1.0, FALSE), "");
    EXPECT_EQ(level(0), 1);
}

}  // namespace
