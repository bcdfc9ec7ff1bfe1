// OPTIMAL (optimize, the level-code odometer myincr) and CONSTRAINED
// OPTIMAL (optimize_one_move), in the layout this file is compiled for.
#include <algorithm>
#include <random>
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
    EXPECT_EQ(mypow[10], 10000000000u);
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

// Ten applications of 0.2 CPU that show nothing at their second level: the
// processor holds five at the top, and the five of largest benefit get it.
TEST_F(LAYOUT(Optimize), TenApplicationsShareTheProcessorByBenefit)
{
    bdata->num_apps = 10;
    for (int i = 0; i < 10; i++) {
        set_app(i, (uint32_t)(i + 1), 0.2, {1.0, 0.0}, {1.0, 0.0});
        rdata->application[i].going = 1;
        qdata->application[i].current_level = 0;
    }
    run(OP_INITIAL, 0.0, TRUE);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(level(i), i < 5 ? 1 : 0) << "application " << i;

    // From all ten at the top, a lowering step frees CPU at the least cost:
    // the application of least benefit goes down alone.
    set_levels({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    update_qdata();
    run(OP_LOWER, 0.0, TRUE);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(level(i), i < 1 ? 1 : 0) << "application " << i;

    // With every one at the bottom and 0.4 idle, the two of largest benefit
    // come up.
    set_levels({1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    update_qdata();
    run(OP_RAISE, 0.4, TRUE);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(level(i), i < 8 ? 1 : 0) << "application " << i;
}

// The exhaustive search the optimiser must agree with: every level code in
// order, each combination summed in full, rejected at the first application
// whose running CPU sum is over the bound.
void reference_search(int op, double idle, uint32_t level_of_best[MAX_APPS])
{
    int n = qos_app_count(bdata);
    double max_benefit = -1.0;
    int32_t level[MAX_APPS];
    for (uint64_t j = 0; j < mypow[n]; j = myincr(j)) {
        double benefit = 0.0, cpu = 0.0;
        bool rejected = false;
        for (int k = 0; k < n && !rejected; k++) {
            const application_benefit_t *app = &bdata->application[k];
            int32_t current = qdata->application[k].current_level;
            level[k] = (int32_t)((j / mypow[k]) % 10u);
            if ((op == OP_LOWER || op == OP_RAISE) && current == LEVEL_GONE) {
                level[k] = LEVEL_GONE;
                continue;
            }
            if (rdata->application[k].going == 0) {
                level[k] = 0;
                continue;
            }
            benefit += (double)app->benefit * app->relative_benefit[level[k]];
            cpu += app->cpu_usage * app->relative_cpu_usage[level[k]];
            double total = qdata->cpu_usage;
            if (op == OP_INITIAL)
                rejected = cpu > 1.0;
            else if (op == OP_LOWER)
                rejected = cpu > total - 0.02;
            else
                rejected = cpu > total + idle || cpu > 1.0;
            if (!rejected && op != OP_INITIAL && bdata->option == 2) {
                int32_t diff = level[k] - current;
                rejected = diff > 1 || diff < -1;
            }
        }
        if (rejected || (op == OP_RAISE && cpu < qdata->cpu_usage + 0.02))
            continue;
        if (benefit > max_benefit) {
            for (int k = 0; k < n; k++) {
                level_of_best[k] = (uint32_t)level[k];
                printf("%d", level[k]);
            }
            max_benefit = benefit;
            printf(" -- CPU: %2.2f, Benefit: %2.2f\n", cpu, max_benefit);
        }
    }
}

struct SearchOutcome {
    std::string trace;
    std::vector<uint32_t> levels;
};

SearchOutcome run_search(void (*search)(int, double, uint32_t *), int op, double idle)
{
    SearchOutcome r;
    r.levels.assign(MAX_APPS, NOT_CHOSEN);
    StdoutCapture cap;
    search(op, idle, r.levels.data());
    r.trace = cap.stop();
    return r;
}

// Random tables drawn from a few values, so that equal benefits, equal CPU
// sums and combinations right at the CPU bound are common (in some rounds
// any values instead, which sum to no common decimal); every op and
// option, some applications gone or not going, up to ten applications with
// few enough combinations for the exhaustive search. The search must accept
// the same combinations in the same order (the whole trace) and end on the
// same levels; CONSTRAINED OPTIMAL's initial step must set those levels.
// Most rounds use the bounds whatever the number of combinations.
TEST_F(LAYOUT(Optimize), SearchAgreesWithTheExhaustiveSearch)
{
    std::mt19937 rng(17);
    auto pick = [&](std::initializer_list<double> values) {
        std::vector<double> v(values);
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
    };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    const double rel[] = {0.0, 0.08, 0.25, 0.42, 0.5, 0.67, 0.75, 0.9, 1.0};
    int accepted = 0;
    const uint64_t saved_bounds_from = optimize_bounds_from;
    for (int round = 0; round < 6000; round++) {
        // The second half: raises from right under a combination's CPU,
        // where the search's CPU rounding matters most.
        bool at_floor = round >= 3000;
        bool any_values = at_floor || chance(0.3);
        int n = std::uniform_int_distribution<int>(1, MAX_APPS)(rng);
        bdata->num_apps = n;
        bdata->option = (int)pick({1, 2, 3});
        std::vector<uint32_t> levels(n);
        for (auto &l : levels)
            l = std::uniform_int_distribution<uint32_t>(1, MAX_APP_LEVELS)(rng);
        for (uint64_t count = 0;;) {
            count = 1;
            for (uint32_t l : levels)
                count *= l;
            if (count <= 6000)
                break;
            auto &most = *std::max_element(levels.begin(), levels.end());
            most--;
        }
        for (int i = 0; i < n; i++) {
            application_benefit_t *a = &bdata->application[i];
            a->benefit = (uint32_t)pick({0, 1, 2, 3, 5, 10});
            a->cpu_usage = pick({0.1, 0.2, 0.25, 0.3, 0.5, 0.51});
            a->num_levels = levels[i];
            for (uint32_t l = 0; l < levels[i]; l++) {
                a->relative_cpu_usage[l] = rel[std::uniform_int_distribution<int>(0, 8)(rng)];
                a->relative_benefit[l] = rel[std::uniform_int_distribution<int>(0, 8)(rng)];
                if (any_values) {
                    a->relative_cpu_usage[l] = std::uniform_real_distribution<double>(0, 1)(rng);
                    a->relative_benefit[l] = chance(0.5)
                        ? a->relative_cpu_usage[l] * pick({1.0, 0.9, 1.1})
                        : std::uniform_real_distribution<double>(0, 1)(rng);
                }
            }
            if (chance(0.7)) {  // the usual shape: both fall with the level
                // (sorted in copies: the packed rows are not aligned for it)
                std::vector<double> cpu, benefit;
                for (uint32_t l = 0; l < levels[i]; l++) {
                    cpu.push_back(+a->relative_cpu_usage[l]);
                    benefit.push_back(+a->relative_benefit[l]);
                }
                std::sort(cpu.begin(), cpu.end(), std::greater<double>());
                std::sort(benefit.begin(), benefit.end(), std::greater<double>());
                for (uint32_t l = 0; l < levels[i]; l++) {
                    a->relative_cpu_usage[l] = cpu[l];
                    a->relative_benefit[l] = benefit[l];
                }
            }
            rdata->application[i].going = chance(0.9) ? 1 : 0;
            qdata->application[i].current_level =
                chance(0.1) ? LEVEL_GONE
                            : std::uniform_int_distribution<int>(0, (int)levels[i] - 1)(rng);
        }
        update_qdata();
        if (chance(0.2))
            qdata->cpu_usage = pick({0.0, 0.3, 0.5, 0.75, 1.0, 1.2});
        int op = at_floor ? OP_RAISE : (int)pick({OP_INITIAL, OP_LOWER, OP_RAISE});
        double idle = chance(0.5) ? pick({0.0, 0.1, 0.25, 0.5, 1.0})
                                  : std::uniform_real_distribution<double>(0, 1)(rng);
        if (at_floor || chance(0.3)) {
            // Bounds right at the CPU of some combination: lowering to it,
            // or raising to it from below (floor) or from 0.02 under it (top).
            double sum = 0.0;
            for (int i = 0; i < n; i++) {
                const application_benefit_t *a = &bdata->application[i];
                if (rdata->application[i].going)
                    sum += a->cpu_usage * a->relative_cpu_usage[rng() % levels[i]];
            }
            if (op == OP_LOWER)
                qdata->cpu_usage = sum + 0.02;
            else if (op == OP_RAISE && (at_floor || chance(0.5)))
                qdata->cpu_usage = sum - 0.02;
            else if (op == OP_RAISE)
                idle = sum - qdata->cpu_usage;
        }

        SearchOutcome want = run_search(reference_search, op, idle);
        optimize_bounds_from = round % 4 == 0 ? saved_bounds_from : 0;
        SearchOutcome got = run_search(optimize_search, op, idle);
        optimize_bounds_from = saved_bounds_from;
        ASSERT_EQ(got.trace, want.trace) << "round " << round << ", op " << op;
        ASSERT_EQ(got.levels, want.levels) << "round " << round << ", op " << op;
        if (want.levels[0] != NOT_CHOSEN)
            accepted++;

        if (op == OP_INITIAL && round % 10 == 0) {
            StdoutCapture cap;
            optimize_one_move(OP_INITIAL, 0.0);
            cap.stop();
            for (int i = 0; i < n; i++)
                EXPECT_EQ(level(i), (int)(want.levels[i] == NOT_CHOSEN ? 0 : want.levels[i]))
                    << "round " << round << ", application " << i;
        }
    }
    // The cases reach both outcomes.
    EXPECT_GT(accepted, 2000);
    EXPECT_GT(6000 - accepted, 300);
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
