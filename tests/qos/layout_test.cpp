// The segment layout, seen from outside: the byte offset of elements deep
// inside the arrays, built from the documented part and field offsets, must
// be where the structures put them, and a value stored at that byte offset
// must read back through the structure.
#include <cstring>

#include "qos_test_util.h"

using qos_test::SegmentTest;

namespace {

#ifdef QOS_ADAPTIVE_BUILD
constexpr size_t N = 110, kOdata = 320, kQdata = 50488, kBdata = 50792, kSegment = 52812;
constexpr size_t kSlot = 28, kGoing = 24, kOutApp = 4400, kMeasured = 2640, kQosLevel = 44004,
                 kQosChanges = 50164, kQosApps = 24, kBdsApps = 60, kBdsRaise = 36;
#else
constexpr size_t N = 10010, kOdata = 144, kQdata = 4564712, kBdata = 4565020, kSegment = 4567064;
constexpr size_t kSlot = 12, kGoing = 8, kOutApp = 400400, kMeasured = 240240,
                 kQosLevel = 4004004, kQosChanges = 4564564, kQosApps = 28, kBdsApps = 84,
                 kBdsRaise = 44;
#endif

class LAYOUT(Layout) : public SegmentTest {
protected:
    size_t at(const void *field) const
    {
        return (size_t)((const char *)field - (const char *)seg_);
    }
};

TEST_F(LAYOUT(Layout), DeepElementsSitAtTheirDocumentedBytes)
{
    struct {
        const char *what;
        size_t actual, expected;
    } cases[] = {
        {"segment", sizeof(shared_data_t), kSegment},
        {"rdata slot 10 going", at(&seg_->rdata.application[10].going), 12 + 10 * kSlot + kGoing},
        {"odata app 2 measured[5]", at(&seg_->odata.application[2].measured_cpu_usage[5]),
         kOdata + 4 + 2 * kOutApp + kMeasured + 5 * 8},
        {"odata qos_level[9][N-1]", at(&seg_->odata.qos_level[9][N - 1]),
         kOdata + kQosLevel + (9 * N + N - 1) * 4},
        {"odata qos_changes", at(&seg_->odata.qos_changes), kOdata + kQosChanges},
        {"qdata app 9 average", at(&seg_->qdata.application[9].average_measured_cpu_usage),
         kQdata + kQosApps + 9 * 28 + 20},
        {"bdata raise_limit", at(&seg_->bdata.raise_limit), kBdata + kBdsRaise},
        {"bdata app 9 period[8]", at(&seg_->bdata.application[9].period[8]),
         kBdata + kBdsApps + 9 * 196 + 160 + 8 * 4},
        {"end of bdata", at(&seg_->bdata.application[9].period[8]) + 4, kSegment},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST_F(LAYOUT(Layout), RawBytesReadBackThroughTheStructures)
{
    char *raw = reinterpret_cast<char *>(seg_);
    double benefit = 1234.5;
    memcpy(raw + kQdata + kQosApps + 9 * 28 + 12, &benefit, sizeof benefit);
    EXPECT_EQ(+seg_->qdata.application[9].current_benefit, 1234.5);
    int32_t period = 999999;
    memcpy(raw + kBdata + kBdsApps + 4 * 196 + 160 + 3 * 4, &period, sizeof period);
    EXPECT_EQ(seg_->bdata.application[4].period[3], 999999);
    double cpu = 0.375;  // 4-byte aligned double at offset 4 of a table
    memcpy(raw + kBdata + kBdsApps + 196 + 4, &cpu, sizeof cpu);
    EXPECT_EQ(+seg_->bdata.application[1].cpu_usage, 0.375);
}

}  // namespace
